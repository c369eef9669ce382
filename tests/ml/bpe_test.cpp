// Byte-level BPE: the byte map, UTF-8 repair, the vocab and merges files, and merging.
#include "ml/BpeTokenizer.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace parlwise::ml {
namespace {

// Writes in binary mode so the content reaches the file byte for byte, with no newline
// translation.
std::filesystem::path writeFile(const QTemporaryDir& dir, const std::string& name, const std::string& content) {
  const auto path = std::filesystem::path(dir.path().toStdString()) / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(ByteLevel, MapsPrintableBytesToThemselvesAndTheRestFromU0100) {
  const auto& tables = ByteLevelTables::instance();
  // Non-printable bytes take code points from U+0100 upward in byte order. 0x00 to 0x20 are the
  // first 33 (0x20 → U+0120), 0x7F is the 34th (U+0121), and 0xAD follows 0x7F to 0xA0, so 33 + 34
  // = 67 gives U+0143.
  const std::vector<std::pair<int, char32_t>> cases{
      {'A', U'A'}, {'!', U'!'}, {0xA1, 0xA1}, {0xFF, 0xFF}, {0x00, 0x100},
      {0x09, 0x109}, {0x0A, 0x10A}, {0x0D, 0x10D}, {0x20, 0x120}, {0x7F, 0x121}, {0xAD, 0x143}};
  for (const auto& [byte, character] : cases) EXPECT_EQ(tables.byteToUnicode[byte], character) << byte;
  // 256 reverse entries mean no two bytes share a character.
  ASSERT_EQ(tables.unicodeToByte.size(), 256u);

  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  std::string back;
  // Encoding all 256 bytes and decoding them back must give the same bytes.
  appendByteLevelDecoded(byteLevelEncode(allBytes), back);
  EXPECT_EQ(back, allBytes);
}

TEST(ByteLevel, DecodingKeepsCharactersOutsideTheMap) {
  std::string bytes;
  appendByteLevelDecoded("\xC4\xA0hi\xE2\x82\xAC", bytes);  // U+0120, "hi", then a euro sign
  // U+0120 turns back into a space. The euro sign has no entry in the map, so its UTF-8 bytes are
  // copied as they are.
  EXPECT_EQ(bytes, " hi\xE2\x82\xAC");
}

TEST(Utf8Repair, ReplacesOnlyTheIllFormedSubsequences) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain text", "plain text"},
      {"\xE6\x88\x91\xE4\xBB\xAC", "\xE6\x88\x91\xE4\xBB\xAC"},                // whole CJK
      {"ok \xE6\x88", "ok " + fffd},                                           // cut inside a character
      {"\xF0\x9F\x91", fffd},                                                  // cut emoji: one replacement
      {"a\x80" "b", "a" + fffd + "b"},                                         // lone continuation byte
      {"\xC0\x80", fffd + fffd},                                               // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},                                    // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},                         // beyond U+10FFFF
      {"\xE6\x88" "x\xE4\xBB\xAC", fffd + "x\xE4\xBB\xAC"},                    // text after a cut survives
  };
  // A cut but valid prefix becomes one replacement character. Each byte that can start no valid
  // sequence gets its own replacement, as in the Unicode practice of substituting maximal
  // subparts.
  for (const auto& [input, expected] : cases) EXPECT_EQ(repairUtf8(input), expected);
}

TEST(BpeFiles, VocabMustBeAnObjectOfIntegerIds) {
  QTemporaryDir dir;
  EXPECT_EQ(BpeTokenizer::readVocabJson(writeFile(dir, "ok.json", R"({"a": 0, "\u0120b": 7})")).at("\xC4\xA0" "b"), 7);
  // The cases are truncated JSON, an empty file, non-UTF-8 bytes, an array, a string id, a
  // fraction, a number above 2147483647, and null. All must give invalidFormat.
  const std::vector<std::string> malformed{R"({"a": 0)", "", "\xFF\xFE", R"(["a", "b"])", R"({"a": "0"})",
                                           R"({"a": 1.5})", R"({"a": 99999999999})", R"({"a": null})"};
  for (const std::string& content : malformed) {
    SCOPED_TRACE(content);
    try {
      BpeTokenizer::readVocabJson(writeFile(dir, "bad.json", content));
      ADD_FAILURE() << "accepted";
    } catch (const BpeFileError& e) {
      EXPECT_EQ(e.kind(), BpeFileError::Kind::invalidFormat);
    }
  }
  try {
    BpeTokenizer::readVocabJson(std::filesystem::path(dir.path().toStdString()) / "missing.json");
    ADD_FAILURE() << "accepted a missing file";
  } catch (const BpeFileError& e) {
    EXPECT_EQ(e.kind(), BpeFileError::Kind::unreadable);
  }
}

TEST(BpeFiles, MergeRanksCountEveryLine) {
  QTemporaryDir dir;
  const auto ranks = BpeTokenizer::readMerges(
      writeFile(dir, "merges.txt", "#version: 0.2\na b\n\n# note\nab c\nx y z\nsolo\na  b\na b\n"));
  EXPECT_EQ(ranks.size(), 2u);
  EXPECT_EQ(ranks.at("ab c"), 4);
  EXPECT_EQ(ranks.at("a b"), 8);  // the later duplicate wins

  // The expected ranks show that \r and \n each end a line here. "a b" therefore lands at 2 and
  // "ab c" at 4.
  const auto crlf = BpeTokenizer::readMerges(writeFile(dir, "crlf.txt", "#version\r\na b\r\nab c\r\n"));
  EXPECT_EQ(crlf.at("a b"), 2);
  EXPECT_EQ(crlf.at("ab c"), 4);

  try {
    // A lone 0xE9 byte is not valid UTF-8.
    BpeTokenizer::readMerges(writeFile(dir, "latin1.txt", "#version\n\xE9 t\n"));
    ADD_FAILURE() << "accepted a merges file that is not UTF-8";
  } catch (const BpeFileError& e) {
    EXPECT_EQ(e.kind(), BpeFileError::Kind::invalidFormat);
  }
}

BpeTokenizer smallTokenizer() {
  BpeTokenizer::Vocab vocab{{"a", 1}, {"b", 2}, {"c", 3}, {"aa", 4}, {"ab", 5}, {"abc", 6}, {"aaaa", 7}};
  // Merges with a lower rank are applied first.
  return BpeTokenizer(vocab, {{"a b", 1}, {"a a", 2}, {"ab c", 3}, {"aa aa", 4}});
}

TEST(Bpe, MergesLowestRankFirstAndEveryOccurrenceWithoutOverlap) {
  const BpeTokenizer tokenizer = smallTokenizer();
  // For "aab", "a b" (rank 1) beats "a a" (rank 2), giving a and ab. For "abcab", both "a b" merge
  // first, then "ab c" gives abc and ab.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"a", {"a"}},
      {"abc", {"abc"}},
      {"aab", {"a", "ab"}},            // "a b" outranks "a a"
      {"aaa", {"aa", "a"}},            // left to right, no overlap
      {"aaaa", {"aaaa"}},
      {"abcab", {"abc", "ab"}},
      {"cba", {"c", "b", "a"}},
      {"\xC4\xA0", {"\xC4\xA0"}},      // one multi-byte character stays whole
  };
  for (const auto& [word, pieces] : cases) EXPECT_EQ(tokenizer.bpe(word), pieces) << word;
}

TEST(Bpe, CachedWordsGiveTheSameIdsFromManyThreads) {
  const BpeTokenizer tokenizer = smallTokenizer();
  std::vector<int32_t> expected;
  // Every "a b" merges first, giving ab c a ab z. Then "ab c" gives abc a ab z, which is ids 6, 1
  // and 5.
  tokenizer.appendIds("abcaabz", expected);  // "z" has no entry and is dropped
  EXPECT_EQ(expected, (std::vector<int32_t>{6, 1, 5}));
  std::vector<std::thread> threads;
  // There is one counter per thread, so the threads write separate elements without a lock.
  std::vector<int> wrong(6, 0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::vector<int32_t> ids;
        // Six threads alternate the two words 2000 times each, so the same words are encoded
        // concurrently.
        tokenizer.appendIds(i % 2 ? "abcaabz" : "aaaa", ids);
        if (ids != (i % 2 ? expected : std::vector<int32_t>{7})) ++wrong[static_cast<size_t>(t)];
      }
    });
  for (auto& thread : threads) thread.join();
  for (int w : wrong) EXPECT_EQ(w, 0);

  BpeTokenizer copy = tokenizer;
  std::vector<int32_t> ids;
  copy.appendIds("abcaabz", ids);
  copy.setToken(9, "abc");  // a replaced entry is seen by words merged before
  ids.clear();
  // The same word was just encoded with id 6 for "abc". After setToken this encode must give 9.
  copy.appendIds("abcaabz", ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{9, 1, 5}));
}

}  // namespace
}  // namespace parlwise::ml
