#pragma once
// The model's tokenizer files wrapped for the session: chat rendering through the model's own
// template, plain encoding and decoding, with 32-bit token ids.
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "gemma4/Gemma4Config.h"
#include "ml/TokenizerJson.h"

namespace parlwise::gemma4 {

class Gemma4Tokenizer {
 public:
  Gemma4Tokenizer(const Gemma4Config& config, std::shared_ptr<const ml::TokenizerJson> tokenizer);

  // Loads the folder's tokenizer files strictly (nothing is fetched); throws ml::BpeFileError.
  static std::shared_ptr<const ml::TokenizerJson> loadFolder(const QString& folder);

  // The rendered conversation (with the prompt that opens the model's turn) as token ids;
  // throws when the template fails. An absent or empty system text adds no system turn.
  std::vector<int32_t> encodeChat(const std::optional<QString>& system, const QString& user) const;
  std::vector<int32_t> encode(const QString& text, bool addSpecialTokens) const;
  QString decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const;

 private:
  Gemma4Config config_;
  std::shared_ptr<const ml::TokenizerJson> tokenizer_;
};

}  // namespace parlwise::gemma4
