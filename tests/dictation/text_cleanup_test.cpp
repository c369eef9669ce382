/*
 * Checks the dictation text clean-up functions against tables of input and expected output. It
 * covers CJK spacing removal, per-language line breaking, filler-word removal chosen by language
 * tag, and the root-mean-square level of audio samples. Each row is checked on its own, and the
 * input is streamed into the failure message so a failing row can be found.
 */
#include <gtest/gtest.h>

#include "dictation/TextCleanup.h"

#include <vector>

using namespace parlwise;

namespace {
// One row of a language-keyed table: the tag passed as the second argument, the raw text, and the
// text the function must return.
struct Case {
  const char* language;
  const char* input;
  const char* expected;
};
}  // namespace

TEST(RemoveCJKSpacing, DropsSpacesBetweenCjkAndBeforeMarksOnly) {
  // Whitespace, including newline, U+3000 and no-break space, goes where both neighbours are CJK
  // or the next character is a punctuation mark. A space between Latin letters stays, and so does
  // one after a full-width question mark before kana.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"今日は\n晴れ", "今日は晴れ"},
      {"Hello 。", "Hello。"},
      {"a b", "a b"},
      {"一 二 三 四 五", "一二三四五"},
      {"東京\u3000\u00A0大阪", "東京大阪"},
      {"本当 ？ はい !", "本当？ はい!"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(removeCJKSpacing(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(NormalizeOutputText, PutsJapaneseAndChineseSentencesOnLinesOfTheirOwn) {
  // Only the ja rows change: spaces go and each sentence end starts a new line, with each mark of
  // はい!? ending its own line and outer newlines trimmed. The en and spaced zh-Hans rows come back
  // as given.
  const std::vector<Case> cases = {
      {"en", "A  B", "A  B"},
      {"zh-Hans", "你好 。 再见", "你好 。 再见"},
      {"ja", "今日は 晴れです。 明日は?", "今日は晴れです。\n明日は?"},
      {"ja", "はい!?", "はい!\n?"},
      {"zh", "你好。\n再见！", "你好。\n再见！"},
      {"ja", "\n一行目。\n", "一行目。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeOutputText(QString::fromUtf8(c.input), QString::fromUtf8(c.language)),
              QString::fromUtf8(c.expected))
        << c.language << " " << c.input;
  }
}

TEST(RemoveFillerWords, RemovesHesitationsPerLanguage) {
  // Filler lists follow the language prefix, so ja-JP and en-GB use the ja and en lists, while enx
  // and de use none. Matching is whole-word and ignores case: UMM goes but umbrella stays. English
  // fillers take their comma, while Japanese ones leave it. Doubled commas, extra spaces and edge
  // spaces are cleaned in every language.
  const std::vector<Case> cases = {
      {"ja", "えーと、今日は", "、今日は"},
      {"ja", "今日は、まあ、晴れ", "今日は、晴れ"},
      {"ja-JP", "あの 会議は", "会議は"},
      {"ja", "あのう、その件は", "、その件は"},
      {"en", "Um, I think", "I think"},
      {"en", "I um think", "I think"},
      {"en", "It was, like, great", "It was, great"},
      {"en", "UMM", ""},
      {"en", "umbrella", "umbrella"},
      {"en", "I like it", "I like it"},
      {"en", "あの人", "あの人"},
      {"en-GB", "Well, you know, erm, fine", "Well, fine"},
      // Words that are fillers in English are real words elsewhere.
      {"de", "Er sagt, er kommt", "Er sagt, er kommt"},
      {"fr", "Ah bon", "Ah bon"},
      {"enx", "er", "er"},
      // The general clean-up applies to every language.
      {"de", "Ja  ,  gut ", "Ja, gut"},
      {"ja", "はい、、そう", "はい、そう"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(removeFillerWords(QString::fromUtf8(c.input), QString::fromUtf8(c.language)),
              QString::fromUtf8(c.expected))
        << c.language << " " << c.input;
  }
}

TEST(RootMeanSquare, MeasuresTheLevel) {
  EXPECT_EQ(rootMeanSquare({}), 0.0f);
  const std::vector<float> pair{0.5f, -0.5f};
  // Both squares are 0.25, their mean is 0.25 and its root is 0.5, so the sign of a sample does
  // not matter.
  EXPECT_FLOAT_EQ(rootMeanSquare(pair), 0.5f);
  const std::vector<float> quiet{0.003f, -0.004f, 0.002f};
  // The squares 9e-6, 16e-6 and 4e-6 average about 9.67e-6, whose root is about 0.0031, below
  // 0.005.
  EXPECT_LT(rootMeanSquare(quiet), 0.005f);
}
