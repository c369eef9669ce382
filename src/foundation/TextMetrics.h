#pragma once
// Lengths as the user sees them: extended grapheme clusters, not code units.
#include <QString>

namespace parlwise {

qsizetype characterCount(const QString& text);
// The first `count` characters; `text` itself when it is no longer.
QString leadingCharacters(const QString& text, qsizetype count);

}  // namespace parlwise
