// Joining a transcript recognised in pieces: which languages run on without spaces, and the
// joining itself.
#include <gtest/gtest.h>

#include "asr/TranscriptPieces.h"

namespace parlwise {
namespace {

TEST(TranscriptPieces, LanguagesWrittenWithoutSpaces) {
  struct Case {
    const char* code;
    bool unspaced;
  };
  // Cases cover upper case, script and region suffixes after a hyphen or an underscore, and near
  // misses: the three-letter "jav", a lone "z" and the empty code must all count as spaced.
  for (const Case& c : {Case{"zh", true}, Case{"ja", true}, Case{"zh-Hans", true}, Case{"zh-Hant-TW", true}, Case{"ja_JP", true},
                        Case{"JA", true}, Case{"ko", false}, Case{"en", false}, Case{"vi", false}, Case{"", false}, Case{"jav", false},
                        Case{"z", false}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(languageWritesWithoutSpaces(c.code), c.unspaced);
  }
}

TEST(TranscriptPieces, JoinsTheNonEmptyPieces) {
  struct Case {
    std::vector<std::string> pieces;
    bool spaced;
    std::string text;
  };
  const std::string han1 = "\xE4\xBB\x8A\xE5\xA4\xA9", han2 = "\xE5\xA4\xA9\xE6\xB0\x94\xE5\xBE\x88\xE5\xA5\xBD";  // 今天 / 天气很好
  // Empty pieces are dropped before joining, so no doubled or edge spaces appear; pieces that are
  // all empty, or no pieces at all, give an empty string whichever spacing is asked.
  for (const Case& c : {Case{{"one", "two", "three"}, true, "one two three"}, Case{{han1, han2}, false, han1 + han2},
                        Case{{"", "one", "", "two", ""}, true, "one two"}, Case{{"", ""}, true, ""}, Case{{}, false, ""},
                        Case{{"only"}, true, "only"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(joinTranscriptPieces(c.pieces, c.spaced), c.text);
  }
}

}  // namespace
}  // namespace parlwise
