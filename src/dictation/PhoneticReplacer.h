#pragma once
#include "dictation/ReplacementPair.h"

namespace parlwise::PhoneticReplacer {

// Applies the pairs longest source first; a source made only of katakana is replaced only
// where it stands as a whole katakana word.
QString apply(const QString& text, const ReplacementPairs& pairs);

}  // namespace parlwise::PhoneticReplacer
