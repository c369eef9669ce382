#pragma once
#include "dictation/ReplacementPair.h"

namespace parlwise::PhoneticNameCorrector {

// Replaces runs of dictated words that read like a dictionary target by that target.
QString correct(const QString& text, const ReplacementPairs& names);

// Exposed for tests: the Latin reading of a text and its phonetic key.
QString latinReading(const QString& text);
QString normalizeReading(const QString& reading);

}  // namespace parlwise::PhoneticNameCorrector
