// Model answers as models really write them, cleaned and checked against the dictation.
#include "refinement/RefinementOutput.h"

#include <gtest/gtest.h>

#include <functional>

namespace parlwise {
namespace {

// The helper builds default options and lets the lambda change one field, so each case sets its
// flags inside a single expression.
LLMRefinementOptions options(std::function<void(LLMRefinementOptions&)> edit) {
  LLMRefinementOptions o;
  edit(o);
  return o;
}

TEST(CleanModelOutputTest, StripsWhatModelsWrapAroundTheAnswer) {
  // Only a leading think block is removed; a later one stays in the answer, and an unclosed one
  // leaves nothing. A label alone cleans to empty, while a label followed by text after an ASCII
  // or full-width colon keeps that text.
  const std::pair<QString, QString> cases[] = {
      {"<think>plan</think>\n\n修正後:\n整形済み", "整形済み"},
      {"<think>never closed\nstill thinking", ""},
      {"<think>a</think> Keep <think>b</think>", "Keep <think>b</think>"},
      {"---TRANSCRIPTION---\nabc\n---END---", "abc"},
      {"  ---TRANSCRIPTION---x---END------END---  ", "x"},
      {"Corrected:", ""},
      {"Transcription", ""},
      {"Corrected: Hello there.", "Hello there."},
      {"修正後：整形", "整形"},
      {"書き起こし: 今日は", "今日は"},
      // The last heading wins; headings may be fenced with hyphens, spaced, with CR LF.
      {"---修正後---\nfirst\nTranscription：\nsecond", "second"},
      {"  --  CORRECTED   TEXT  --\r\nfixed", "fixed"},
      {"-- 修正テキスト --\n本文", "本文"},
      // A heading as the last line leaves the text as it was.
      {"text\n-- CORRECTED TEXT --", "text\n-- CORRECTED TEXT --"},
      // Not headings: "修正" needs its colon; one hyphen is no fence; words after the label.
      {"修正\n残す", "修正\n残す"},
      {"- CORRECTED -\nkeep", "- CORRECTED -\nkeep"},
      {"Corrected version\nkeep", "Corrected version\nkeep"},
      {"plain answer", "plain answer"},
  };
  for (const auto& [raw, cleaned] : cases) EXPECT_EQ(cleanModelOutput(raw), cleaned) << raw.toStdString();
}

TEST(ValidateRefinementOutputTest, AcceptsAndRejectsWithTheStatedReason) {
  const QString digits100 = QString("1").repeated(100);
  const auto digits = [](int n) { return QString("1").repeated(n); };
  const auto keigo = options([](auto& o) { o.convertToKeigo = true; });
  const auto fillers = options([](auto& o) { o.removeFillers = true; });
  const auto translate = options([](auto& o) { o.translateToLanguage = "en"; });
  struct Case {
    const char* name;
    QString output;
    QString input;
    QStringList hints;
    LLMRefinementOptions options;
    std::optional<QString> reason;  // none: accepted
  };
  // The worked bounds are as follows. Strict, n = 100: 151 > 150 is rejected, 96 is rejected
  // against 97, 97 passes. With fillers, n = 100: the lower bound is the larger of 0.7n = 70 and n
  // − 15 = 85. Short input, n = 10: 20 at most, 7 at least. Loose, n = 5: 3n = 15 at most. Loose,
  // n = 10: a third gives 3, so 2 fails.
  const Case cases[] = {
      {"empty", "", "abc", {}, {}, "output is empty"},
      {"loose short input: at most 3n", QString("今").repeated(16), "今日は晴れ", {}, keigo,
       "output too long (16 > 15, input=5)"},
      {"loose short input: one character is enough", "晴", "今日は晴れ", {}, keigo, std::nullopt},
      {"loose: a third of the input", "今日は", "今日は晴れですね明日", {}, keigo, std::nullopt},
      {"loose: less than a third", "今日", "今日は晴れですね明日", {}, keigo,
       "output too short (2 < 3, input=10) — likely content deletion"},
      {"strict: 3n/2", digits(151), digits100, {}, {}, "output too long (151 > 150, input=100)"},
      {"strict: 0.95n", digits(96), digits100, {}, {}, "output too short (96 < 97, input=100) — likely content deletion"},
      {"strict: 0.95n reached", digits(97), digits100, {}, {}, std::nullopt},
      {"fillers: 0.7n loses to n-15", digits(84), digits100, {}, fillers,
       "output too short (84 < 85, input=100) — likely content deletion"},
      {"short input: n+10", digits(21), digits(10), {}, fillers, "output too long (21 > 20, input=10)"},
      {"short input: 0.7n", digits(6), digits(10), {}, fillers,
       "output too short (6 < 7, input=10) — likely content deletion"},
      {"short input: 0.7n reached", digits(7), digits(10), {}, fillers, std::nullopt},
      {"graphemes, not code units", QString("👨‍👩‍👧").repeated(20), QString("👍🏽").repeated(10), {}, {},
       std::nullopt},
      {"question answered", "これは本当です。", "これは本当ですか？", {}, {},
       "question mark lost — LLM likely answered the question"},
      {"a custom prompt stays strict", "これは本当です。", "これは本当ですか？", {},
       options([](auto& o) { o.customPrompt = "丁寧に"; }), "question mark lost — LLM likely answered the question"},
      {"question kept in the other width", "Is it true？", "is it true?", {}, {}, std::nullopt},
      {"translation may answer freely", "これは本当です。", "これは本当ですか？", {}, translate, std::nullopt},
      {"language drift", "Meeting today.", "今日は会議があります", {}, {},
       "language drift detected (input JP ratio=1.00, output JP ratio=0.00)"},
      {"drift comes before new words", "Use the Docker API.", "ドッカーのAPIを使う", {}, {},
       "language drift detected (input JP ratio=0.73, output JP ratio=0.00)"},
      {"new word", "DockerのAPIを使う", "ドッカーのAPIを使う", {}, {}, "new ASCII words appeared: docker"},
      {"new word that is a hint", "DockerのAPIを使う", "ドッカーのAPIを使う", {"Docker"}, {}, std::nullopt},
      {"new words sorted; a hint of two words removes none", "hello there zebra apple Mango",
       "hello there my friend", {"apple pie", "ZEBRA"}, {}, "new ASCII words appeared: apple, mango"},
      {"loose ignores new words", "hello there zebra apple Mango", "hello there my friend", {}, keigo, std::nullopt},
  };
  for (const Case& c : cases) {
    const RefinementValidation result = validateRefinementOutput(c.output, c.input, c.hints, c.options);
    const RefinementValidation expected =
        c.reason ? RefinementValidation::rejected(*c.reason) : RefinementValidation::accepted(c.output);
    EXPECT_EQ(result, expected) << c.name << ": " << result.payload.toStdString();
  }
}

TEST(ValidateRefinementOutputTest, WordsAndScriptRatio) {
  // Words are lowercased runs of ASCII letters of at least three letters. "ab", the "t" of "don't"
  // and both halves of "naïve" are dropped, and "Ä" splits "ÄBCdef" into "bcdef".
  const std::pair<QString, std::set<QString>> words[] = {
      {"Qwen3 don't ab", {"qwen", "don"}},
      {"ÄBCdef naïve", {"bcdef"}},
      {"API api Api", {"api"}},
      {"", {}},
  };
  for (const auto& [text, expected] : words) EXPECT_EQ(asciiWords(text), expected) << text.toStdString();
  EXPECT_EQ(newASCIIWords("Use Docker API now", "use the api"), (std::set<QString>{"docker", "now"}));

  // The examples show the ratio's counting. "今日はOK" gives 3/5 = 0.6 and "ひらがな12" gives 4/6.
  // Full-width Latin, half-width katakana and the supplementary-plane ideograph all count as 0.
  const std::pair<QString, double> ratios[] = {
      {"", 0.0},       {"。、！ ", 0.0},  {"今日はOK", 0.6},
      {"ＡＢＣ", 0.0},  {"ｶﾀｶﾅ", 0.0},   {"𠀋a", 0.0},
      {"ひらがな12", 4.0 / 6.0},
  };
  for (const auto& [text, ratio] : ratios) EXPECT_DOUBLE_EQ(japaneseRatio(text), ratio) << text.toStdString();
}

}  // namespace
}  // namespace parlwise
