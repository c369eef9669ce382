#pragma once
// A tokenizer read from a model's tokenizer.json (+ tokenizer_config.json): BPE over raw UTF-8
// pieces with byte fallback, its normaliser, pre-tokeniser, added tokens, post-processor and
// decoder, and the chat template the model ships.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ml/BpeTokenizer.h"

namespace parlwise::ml {

class TokenizerJson {
 public:
  // Reads the folder's tokenizer.json and tokenizer_config.json (and chat_template.jinja when
  // the config carries no template). Strict: a model, normaliser, pre-tokeniser or decoder this
  // reader does not know is an error. Throws BpeFileError.
  static TokenizerJson loadFolder(const std::filesystem::path& folder);

  std::vector<int32_t> encode(const std::string& text, bool addSpecialTokens) const;
  std::string decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const;

  const std::string& chatTemplate() const { return chatTemplate_; }
  const std::string& bosToken() const { return bosToken_; }
  const std::string& eosToken() const { return eosToken_; }
  std::optional<int32_t> tokenId(std::string_view token) const { return bpe_.tokenId(token); }

 private:
  struct AddedToken {
    std::string content;
    int32_t id;
    bool special;
  };
  struct Replace {
    std::string pattern, content;
  };
  enum class Split { none, metaspace, onString };

  void appendSegment(const std::string& text, std::vector<int32_t>& ids) const;

  BpeTokenizer bpe_;
  std::vector<AddedToken> added_;       // longest first, for matching
  std::vector<Replace> normalizer_;     // applied in order
  std::string prepend_;                 // normaliser Prepend
  Split split_ = Split::none;
  std::string splitOn_;                 // Split pattern (String)
  std::vector<int32_t> prefix_, suffix_;  // post-processor special tokens around one sequence
  std::vector<Replace> decodeReplace_;  // decoder Replace steps (content → pattern on the way back)
  bool decodeStripLeading_ = false;     // decoder Strip of one leading space
  std::string chatTemplate_, bosToken_, eosToken_;
};

// Renders `messages` (role/content pairs) with a Jinja chat template through llama.cpp's
// engine; `switches` become template variables (e.g. "enable_thinking"). Throws
// std::runtime_error when the template does not parse or render.
struct ChatMessage {
  std::string role, content;
};
std::string renderChatTemplate(const std::string& templateText, const std::vector<ChatMessage>& messages, bool addGenerationPrompt,
                               const std::string& bosToken, const std::string& eosToken,
                               const std::map<std::string, bool>& switches = {});

}  // namespace parlwise::ml
