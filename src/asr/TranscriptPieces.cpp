/*
 * Decides whether a language runs its transcript pieces together, and joins pieces with or without
 * spaces.
 */
#include "asr/TranscriptPieces.h"

#include <algorithm>
#include <cctype>

namespace parlwise {

bool languageWritesWithoutSpaces(std::string_view languageCode) {
  // The code is cut at the first '-' or '_', so "ZH_Hant" gives "zh"; a code without a separator
  // is used whole.
  std::string base(languageCode.substr(0, languageCode.find_first_of("-_")));
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return base == "zh" || base == "ja";
}

std::string joinTranscriptPieces(const std::vector<std::string>& pieces, bool spaced) {
  std::string out;
  for (const std::string& piece : pieces) {
    // Skipping empty pieces keeps their neighbours from getting a double space.
    if (piece.empty()) continue;
    if (spaced && !out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

}  // namespace parlwise
