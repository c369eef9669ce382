#pragma once
// The Qwen3 byte-level BPE tokenizer, read from a model folder's "vocab.json", "merges.txt"
// and "tokenizer_config.json". Immutable once built; usable from any thread.
#include "foundation/CodedError.h"
#include "ml/BpeTokenizer.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlwise {

enum class Qwen3TokenizerErrorCode {
  invalidFormat,  // a file that is not what it claims to be
  unreadable,     // a required file missing or unreadable
};

class Qwen3TokenizerError : public CodedError<Qwen3TokenizerErrorCode> {
 public:
  static Qwen3TokenizerError invalidFormat(const QString& message);
  static Qwen3TokenizerError unreadable(const QString& message);

 private:
  using CodedError::CodedError;
};

class Qwen3NativeTokenizer {
 public:
  // Throws Qwen3TokenizerError.
  static Qwen3NativeTokenizer fromDirectory(const std::filesystem::path& directory);

  // allowSpecialTokens: "<|...|>" texts become their own ids (the speech-synthesis prompts);
  // off, they are encoded as ordinary text (the recognition prompts).
  std::vector<int32_t> encode(std::string_view text, bool allowSpecialTokens = false) const;
  // Drops "<|...|>" tokens, keeps "<...>" tokens literally, trims spaces and tabs at both ends.
  // Bytes that do not form UTF-8 (an output cut inside a character) become U+FFFD.
  std::string decode(std::span<const int32_t> ids) const;

  // The steps of encode, usable on their own.
  std::vector<std::string> preTokenize(std::string_view text) const;  // byte-level words
  std::vector<std::string> bpe(std::string_view byteLevelWord) const { return bpe_.bpe(byteLevelWord); }

  std::optional<int32_t> tokenId(std::string_view token) const { return bpe_.tokenId(token); }
  const std::vector<std::pair<std::string, int32_t>>& specialTokens() const { return specialTokens_; }

  // Byte-level character -> byte, for repairing leftover byte-level characters in a transcript.
  static const std::unordered_map<char32_t, uint8_t>& unicodeToByteTable();

 private:
  void appendPlain(std::string_view text, std::vector<int32_t>& ids) const;

  ml::BpeTokenizer bpe_;
  std::vector<std::pair<std::string, int32_t>> specialTokens_;  // longest first
};

}  // namespace parlwise
