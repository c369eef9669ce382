/*
 * Adapts the shared tokenizer files to Qt strings. The static loader reads the folder for the
 * session manager. Instances turn a system and user pair into prompt ids through the model's chat
 * template, or encode and decode plain text, with QString converted to and from UTF-8 std::string
 * at each call.
 */
#include "gemma4/Gemma4Tokenizer.h"

namespace parlwise::gemma4 {

Gemma4Tokenizer::Gemma4Tokenizer(const Gemma4Config& config, std::shared_ptr<const ml::TokenizerJson> tokenizer)
    : config_(config), tokenizer_(std::move(tokenizer)) {}

std::shared_ptr<const ml::TokenizerJson> Gemma4Tokenizer::loadFolder(const QString& folder) {
  return std::make_shared<const ml::TokenizerJson>(ml::TokenizerJson::loadFolder(folder.toStdString()));
}

std::vector<int32_t> Gemma4Tokenizer::encodeChat(const std::optional<QString>& system, const QString& user) const {
  std::vector<ml::ChatMessage> messages;
  if (system && !system->isEmpty()) messages.push_back({"system", system->toStdString()});
  messages.push_back({"user", user.toStdString()});
  // The template receives the BOS and EOS strings and writes them itself. That is why the encode
  // below adds no special tokens, which would otherwise appear twice.
  const std::string rendered =
      ml::renderChatTemplate(tokenizer_->chatTemplate(), messages, true, tokenizer_->bosToken(), tokenizer_->eosToken());
  return tokenizer_->encode(rendered, false);
}

std::vector<int32_t> Gemma4Tokenizer::encode(const QString& text, bool addSpecialTokens) const {
  return tokenizer_->encode(text.toStdString(), addSpecialTokens);
}

QString Gemma4Tokenizer::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
  return QString::fromStdString(tokenizer_->decode(ids, skipSpecialTokens));
}

}  // namespace parlwise::gemma4
