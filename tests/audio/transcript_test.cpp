// Segment joining of the classic recogniser, the locale table and the custom model's hash.
#include <gtest/gtest.h>

#include "audio/AppleSpeechAnalyzerService.h"
#include "audio/CustomLanguageModelService.h"
#include "audio/SegmentTranscript.h"
#include "audio/SpeechLocales.h"

namespace parlwise {
namespace {

// Each commit returns the whole transcript. By these cases, text shorter than half of the last
// segment counts as a restart only when that segment was long enough (9 characters was, 5 was
// not). A restart keeps the earlier text and joins it with no space; otherwise the new text
// replaces the segment in progress. For example, 9 characters then 2 gives 9+2 joined, with a last
// length of 2.
TEST(SegmentTranscript, RestartsOfTheRecognizerKeepEarlierText) {
  struct Step { QString text; QString full; int lastLength; };
  struct Case { const char* name; std::vector<Step> steps; bool joinsRestarts = true; };
  const std::vector<Case> cases = {
      {"restart commits the longer segment", {{"こんにちは世界です", "こんにちは世界です", 9}, {"はい", "こんにちは世界ですはい", 2}}},
      {"half or more is no restart", {{"abcdefgh", "abcdefgh", 8}, {"abcd", "abcd", 8}}},
      {"short segments never commit", {{"abcde", "abcde", 5}, {"a", "a", 5}}},
      {"segments join without a space",
       {{"Hello world", "Hello world", 11}, {"this", "Hello worldthis", 4}, {"this is a test", "Hello worldthis is a test", 14}}},
      {"a restart of a restart", {{"one two three", "one two three", 13}, {"x", "one two threex", 1},
                                   {"four five six", "one two threefour five six", 13}, {"y", "one two threefour five sixy", 1}}},
      // A decoder that shortens its one hypothesis while rescoring has not started over.
      {"a revising recogniser never joins",
       {{"the meeting", "the meeting", 11}, {"the", "the", 11}, {"The meeting moves", "The meeting moves", 17}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentTranscript t;
    // With joining off, a shorter hypothesis just replaces the text, and the last length stays at
    // the longer one.
    t.joinsRestarts = c.joinsRestarts;
    for (const auto& step : c.steps) {
      EXPECT_EQ(t.commitSegment(step.text, false), step.full);
      EXPECT_EQ(t.lastSegmentLength, step.lastLength);
    }
  }
  // A final commit sets isFinal; reset clears both the text and the flag.
  SegmentTranscript t;
  t.commitSegment("abc", true);
  EXPECT_TRUE(t.isFinal);
  t.reset();
  EXPECT_EQ(t.fullTranscript(), "");
  EXPECT_FALSE(t.isFinal);
}

// Short codes gain a region. A full identifier such as "zh-Hans", or an empty code, comes back
// unchanged.
TEST(SpeechLocales, MapsLanguageCodesAndKeepsUnknownOnes) {
  const std::pair<const char*, const char*> table[] = {
      {"ja", "ja-JP"}, {"zh", "zh-CN"}, {"pt", "pt-BR"}, {"fil", "fil-PH"}, {"en", "en-US"}, {"zh-Hans", "zh-Hans"}, {"", ""}};
  for (const auto& [code, locale] : table) EXPECT_EQ(speechLocaleIdentifier(code), locale) << code;
  const auto& supported = AppleSpeechAnalyzerService::supportedLanguages();
  // The supported set holds 21 codes, among them "zh" but not "zh-Hans".
  EXPECT_EQ(supported.size(), 21);
  for (const char* yes : {"he", "ms", "nb", "zh", "en"}) EXPECT_TRUE(supported.contains(yes)) << yes;
  for (const char* no : {"bg", "pl", "zh-Hans"}) EXPECT_FALSE(supported.contains(no)) << no;
}

TEST(CustomLanguageModelService, PhrasesAndHashFollowTheDictionaryTargets) {
  using Pairs = QList<ReplacementPair>;
  // Targets are trimmed, blank ones are dropped and duplicates are removed, keeping the first
  // occurrence in order.
  EXPECT_EQ(CustomLanguageModelService::phrases({{"a", "  Tokyo "}, {"b", "Tokyo"}, {"c", " \n"}, {"d", "大阪"}}),
            QStringList({"Tokyo", "大阪"}));
  const Pairs dictionary = {{"tokio", "Tokyo"}, {"osaka", "大阪"}};
  auto hashOf = [](const Pairs& pairs, const QString& language) {
    return CustomLanguageModelService::configurationHash(CustomLanguageModelService::phrases(pairs),
                                                         speechLocaleIdentifier(language));
  };
  const QString base = hashOf(dictionary, "ja");
  // The hash covers the locale and the ordered target phrases. Swapping entries or changing the
  // language changes it, while different source spellings do not.
  EXPECT_NE(hashOf({dictionary[1], dictionary[0]}, "ja"), base);  // order counts
  EXPECT_EQ(hashOf({{"toukyou", "Tokyo"}, {"oosaka", "大阪"}}, "ja"), base);  // sources do not
  EXPECT_NE(hashOf(dictionary, "en"), base);
  // SHA-256 of "ja-JP\nTokyo\n大阪", first 16 bytes.
  EXPECT_EQ(base, "0f66c514922bf74fa625e7a2b683763d");  // printf 'ja-JP\nTokyo\n大阪' | sha256sum
}

}  // namespace
}  // namespace parlwise
