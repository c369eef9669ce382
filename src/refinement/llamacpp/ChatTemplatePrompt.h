#pragma once
// The prompt of a model that brings its own chat template (a converted checkpoint): the
// template rendered with reasoning switched off, so thinking models answer at once.
#include <QString>

#include <optional>
#include <string>

namespace parlwise {

struct ChatTemplateTokens {
  std::string bos, eos;
};

// `templateText` none: the model has no template. Throws LlamaCppEngineError
// (missingChatTemplate, or chatTemplateFailed when it does not render). Qwen3.5 identifiers
// whose template leaves the reasoning open get the catalog's closed think block.
QString buildTemplateChatPrompt(const std::optional<std::string>& templateText, const ChatTemplateTokens& tokens,
                                const QString& system, const QString& user,
                                const std::optional<QString>& loadedModelID);

}  // namespace parlwise
