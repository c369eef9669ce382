#pragma once
// A recording transcribed in pieces is joined into one text the way its language is written:
// Chinese and Japanese run on without spaces, other languages put one space between pieces.
#include <string>
#include <string_view>
#include <vector>

namespace parlwise {

// "zh" and "ja", with or without a region or script ("zh-Hans", "ja_JP"), in any case.
bool languageWritesWithoutSpaces(std::string_view languageCode);

// The non-empty pieces in order, one space between two of them when `spaced`.
std::string joinTranscriptPieces(const std::vector<std::string>& pieces, bool spaced);

}  // namespace parlwise
