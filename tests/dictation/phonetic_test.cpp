#include <gtest/gtest.h>

#include "dictation/PhoneticNameCorrector.h"
#include "dictation/PhoneticReplacer.h"
#include "dictation/WordTokenizer.h"

#include <vector>

using namespace parlwise;

namespace {
QString u8(const char* s) { return QString::fromUtf8(s); }
ReplacementPair pair(const char* source, const char* target) { return {u8(source), u8(target)}; }

struct Case {
  const char* text;
  ReplacementPairs pairs;
  const char* expected;
};
}  // namespace

TEST(PhoneticReplacer, AppliesLongestSourceFirstWithTheKatakanaBoundary) {
  const std::vector<Case> cases = {
      {"AIRAI", {pair("AI", "X"), pair("AIR", "Y")}, "YX"},
      {"MAIL", {pair("AI", "X")}, "MXL"},
      {"abcd", {pair("ab", "1"), pair("cd", "2"), pair("bc", "3")}, "12"},
      {"abcd", {pair("bc", "3"), pair("ab", "1")}, "a3d"},
      // katakana sources stand alone only between non-katakana neighbours
      {"東京テスト大阪", {pair("テスト", "試験")}, "東京試験大阪"},
      {"テスト", {pair("テスト", "試験")}, "試験"},
      {"テストケース", {pair("テスト", "試験")}, "テストケース"},
      {"コンテスト", {pair("テスト", "試験")}, "コンテスト"},
      {"テスター", {pair("テス", "T")}, "テスター"},
      {"アイアイ会", {pair("アイ", "愛")}, "アイアイ会"},
      {"会アイ、アイ", {pair("アイ", "愛")}, "会愛、愛"},
      {"", {pair("a", "b")}, ""},
      // one normal form, whole characters only
      {"cafe\xcc\x81 noir", {pair("caf\xc3\xa9", "TEA")}, "TEA noir"},
      {"caf\xc3\xa9 noir", {pair("cafe\xcc\x81", "TEA")}, "TEA noir"},
      {"cafe\xcc\x81 noir", {pair("cafe", "TE\xc3\x81")}, "caf\xc3\xa9 noir"},
      {"q\xcc\x81 q", {pair("q", "k")}, "q\xcc\x81 k"},
      {"text", {}, "text"},
  };
  for (const Case& c : cases) EXPECT_EQ(PhoneticReplacer::apply(u8(c.text), c.pairs), u8(c.expected)) << c.text;
}

TEST(PhoneticNameCorrector, ReplacesRunsThatReadLikeATarget) {
  ASSERT_TRUE(japaneseTokenizerAvailable());
  const std::vector<Case> cases = {
      // same reading, other kanji (MeCab + IPAdic readings)
      {"斎藤さんと会う", {pair("さいとう", "斉藤")}, "斉藤さんと会う"},
      // katakana target, kanji source; "ji" and "shi" share a key
      {"中島さんに電話", {pair("中嶋", "ナカシマ")}, "ナカシマさんに電話"},
      {"鈴木さん", {pair("鈴木", "スズキ")}, "スズキさん"},
      // a particle inside a long name is kept out of the reading but replaced with it
      {"山田の花子さん", {pair("やまだはなこ", "山田花子")}, "山田花子さん"},
      // Latin names: diacritics are stripped for the key
      {"Call Schroder today", {pair("Schroeder", "Schröder")}, "Call Schröder today"},
      // no usable key: targets of one character, or plain Latin equal to their source
      {"Ana said", {pair("Ana", "A"), pair("Anna", "Anna")}, "Ana said"},
      {"nothing here", {}, "nothing here"},
  };
  for (const Case& c : cases) EXPECT_EQ(PhoneticNameCorrector::correct(u8(c.text), c.pairs), u8(c.expected)) << c.text;
}

TEST(PhoneticNameCorrector, KeysIgnoreVoicingSpacesAndHyphens) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Ga-Ka", "kaka"}, {"ba pa ha", "hahaha"}, {"jizu", "shisu"}, {"がぱ", "かは"}, {"ガパ", "カハ"},
  };
  for (const auto& [in, key] : cases) EXPECT_EQ(PhoneticNameCorrector::normalizeReading(u8(in)), u8(key)) << in;
  EXPECT_EQ(PhoneticNameCorrector::latinReading(u8("鈴木")), u8("suzuki"));
  EXPECT_EQ(PhoneticNameCorrector::latinReading(u8("Müller")), u8("Muller"));
}
