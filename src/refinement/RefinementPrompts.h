#pragma once
// The prompts every refinement back end sends: the short prompt for plain cleanup, the full
// prompt around the user's template, and the tagged prompt of the own fine-tuned refiners.
#include "refinement/LLMRefinementOptions.h"

#include <QString>
#include <QStringList>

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

// The English name of a language or locale code; the code itself when there is none.
QString englishLanguageName(const QString& code);

QStringList genericRefinementRules(const QString& language);
const QStringList& japaneseRefinementRules();

QString buildShortSystemPrompt(const QStringList& hintWords, const LLMRefinementOptions& options,
                               const QString& language);
QString buildFullSystemPrompt(const QStringList& hintWords, const LLMRefinementOptions& options,
                              const QString& language);

// The user message of the general prompts; the cleaner strips these markers when echoed.
inline constexpr char16_t kTranscriptionStartMarker[] = u"---TRANSCRIPTION---";
inline constexpr char16_t kTranscriptionEndMarker[] = u"---END---";
QString transcriptionEnvelope(const QString& text);

// The own refiners take option tags in front of the text and nothing else.
inline constexpr char16_t kOwnRefinerSystemPrompt[] =
    u"Refine this speech transcription. Output only the corrected text.";
QString ownRefinerUserPrompt(const QString& text, const LLMRefinementOptions& options);

// The prompt for one refinement by the language-model service: the own-refiner prompt when
// the loaded identifier begins with "parlwise/", else the short or the full prompt.
RefinePromptSpec buildRefinePromptSpec(const QString& text, const QStringList& hintWords, const QString& language,
                                       const LLMRefinementOptions& options,
                                       const std::optional<QString>& loadedModelID);

}  // namespace parlwise
