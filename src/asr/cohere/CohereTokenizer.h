#pragma once
// The Cohere vocabulary: piece texts read from the SentencePiece "tokenizer.model" (the
// protocol-buffer walk is bounds-checked), special tokens from "tokenizer_config.json", the
// nine-token decoder prompt and byte-fallback decoding. Free text is never encoded.
#include <QString>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/CodedError.h"

namespace parlwise {

enum class CohereTokenizerErrorCode { fileNotFound, invalidFormat };

class CohereTokenizerError : public CodedError<CohereTokenizerErrorCode> {
 public:
  CohereTokenizerError(Code code, QString description) : CodedError(code, std::move(description)) {}
  static CohereTokenizerError fileNotFound(const QString& file);
  static CohereTokenizerError invalidFormat(const QString& detail);
};

class CohereTokenizer {
 public:
  // Throws CohereTokenizerError: fileNotFound("tokenizer.model"), invalidFormat when a declared
  // length runs past the end of the file.
  explicit CohereTokenizer(const std::filesystem::path& modelDirectory);

  std::vector<int32_t> buildPromptTokens(const std::string& language, bool punctuation) const;
  std::string decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const;

  // -1 when the vocabulary lacks it.
  int32_t idOf(const std::string& token) const;
  const std::map<int32_t, std::string>& idToToken() const { return idToToken_; }
  const std::set<int32_t>& specialTokenIds() const { return specialTokenIds_; }
  const std::string& eosToken() const { return eosToken_; }
  const std::string& padToken() const { return padToken_; }

 private:
  std::map<int32_t, std::string> idToToken_;
  std::map<std::string, int32_t> tokenToId_;
  std::set<int32_t> specialTokenIds_;
  std::string bosToken_ = "<|startoftranscript|>", eosToken_ = "<|endoftext|>", padToken_ = "<pad>", unkToken_ = "<unk>";
};

}  // namespace parlwise
