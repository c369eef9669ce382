#pragma once
// The user's refinement template: read by the refinement prompts and by the speech engine that
// refines as it recognises, hence below both.
#include <QString>

#include <optional>

namespace parlwise {

// The user's copy of the template, $XDG_DATA_HOME/Parlwise/prompt.md, whether or not it exists.
QString userPromptFileURL();
// The application's own template, a Qt resource.
QString defaultPromptResourcePath();

// The user's copy when it exists, else the application's; comment lines ("#") dropped.
// None when unreadable, not UTF-8 or empty after that. Read anew on every call.
std::optional<QString> loadRefinementPromptTemplate();
// Puts the application's template in place of a missing user copy; failures are ignored.
void installUserPromptFile();

}  // namespace parlwise
