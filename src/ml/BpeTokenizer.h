#pragma once
// Generic byte-level BPE: a vocabulary of byte-encoded pieces (vocab.json), ranked merges
// (merges.txt) and the GPT-2 byte <-> character map that lets every byte sequence be spelt
// with printable characters. Model tokenizers add their own pre-tokeniser and special tokens.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace parlwise::ml {

// A tokenizer file that cannot be read or is not what it claims to be.
class BpeFileError : public std::runtime_error {
 public:
  enum class Kind { unreadable, invalidFormat };
  BpeFileError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The GPT-2 map: printable bytes keep their code point, the other 68 take U+0100 onwards.
struct ByteLevelTables {
  std::u32string byteToUnicode;                    // 256 entries
  std::unordered_map<char32_t, uint8_t> unicodeToByte;
  static const ByteLevelTables& instance();
};

// Each byte of `text` replaced by its byte-level character (UTF-8 encoded).
std::string byteLevelEncode(std::string_view text);

// Appends the bytes a byte-level token spells; characters outside the map keep their own UTF-8.
void appendByteLevelDecoded(std::string_view token, std::string& bytes);

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes U+FFFD (the WHATWG
// decoder's rule), everything else is kept.
std::string repairUtf8(std::string_view bytes);

// Code points of UTF-8 text (invalid bytes are skipped).
std::u32string decodeUtf8(std::string_view text);
std::string encodeUtf8(std::u32string_view text);

class BpeTokenizer {
 public:
  using Vocab = std::unordered_map<std::string, int32_t>;

  BpeTokenizer() = default;
  BpeTokenizer(Vocab vocab, std::unordered_map<std::string, int32_t> mergeRanks);
  BpeTokenizer(const BpeTokenizer& other);
  BpeTokenizer& operator=(const BpeTokenizer& other);
  BpeTokenizer(BpeTokenizer&& other) noexcept;
  BpeTokenizer& operator=(BpeTokenizer&& other) noexcept;

  // vocab.json: one object of {token: id}. Throws BpeFileError.
  static Vocab readVocabJson(const std::filesystem::path& file);
  // merges.txt: "left right" per line; a line's rank is its index counting every line
  // (the version header, comments and blank lines included). Throws BpeFileError.
  static std::unordered_map<std::string, int32_t> readMerges(const std::filesystem::path& file);

  // Adds or replaces an entry (added tokens win over the vocabulary's own).
  void setToken(int32_t id, const std::string& token);

  std::optional<int32_t> tokenId(std::string_view token) const;
  const std::string* tokenText(int32_t id) const;
  const Vocab& vocab() const { return tokenToId_; }
  bool hasMerges() const { return !mergeRanks_.empty(); }

  // Merges one byte-level word, lowest rank first, until no adjacent pair has a rank.
  std::vector<std::string> bpe(std::string_view byteLevelWord) const;
  // A piece missing from the vocabulary is spelt by its bytes' "<0xXX>" tokens instead of
  // being dropped (vocabularies of raw UTF-8 pieces rather than byte-level ones).
  void setByteFallback(bool enabled) { byteFallback_ = enabled; }
  bool byteFallback() const { return byteFallback_; }

  // Ids of the pieces of one word; pieces missing from the vocabulary are dropped unless
  // byte fallback is on.
  void appendIds(std::string_view byteLevelWord, std::vector<int32_t>& ids) const;

 private:
  Vocab tokenToId_;
  std::unordered_map<int32_t, std::string> idToToken_;
  std::unordered_map<std::string, int32_t> mergeRanks_;  // "left right" -> rank
  bool byteFallback_ = false;

  // Words repeat a lot in real text; the merge result of each is kept (bounded).
  mutable std::mutex cacheMutex_;
  mutable std::unordered_map<std::string, std::vector<int32_t>> cache_;
};

}  // namespace parlwise::ml
