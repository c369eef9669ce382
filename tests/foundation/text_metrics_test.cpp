// User-perceived lengths: every text step counts characters this way.
#include <gtest/gtest.h>

#include "foundation/TextMetrics.h"

using namespace parlwise;

namespace {

// Combining marks, CR LF, a skin-tone modifier, a joined family, and Hangul jamo each count as one
// character, while two flags count as two.
TEST(TextMetrics, CountsUserPerceivedCharacters) {
  const std::pair<QString, qsizetype> cases[] = {
      {"", 0},
      {"abc", 3},
      {"今日は晴れ", 5},
      {"e\u0301", 1},
      {"\r\n", 1},
      {"👍🏽", 1},
      {"👨‍👩‍👧‍👦", 1},
      {"🇯🇵🇩🇪", 2},
      {"\u1100\u1161\u11A8", 1},
      {"👍🏽ab", 3},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(characterCount(text), count) << text.toStdString();
}

}  // namespace
