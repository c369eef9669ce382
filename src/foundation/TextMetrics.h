#pragma once
// Lengths as the user sees them: extended grapheme clusters, not code units.
#include <QString>

namespace parlwise {

qsizetype characterCount(const QString& text);

}  // namespace parlwise
