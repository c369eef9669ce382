/*
 * Renders a model's own chat template with one system and one user message, and with the template
 * variable enable_thinking set to false. A missing template or a rendering exception becomes a
 * LlamaCppEngineError. For models the catalog marks as thinking-suppressed, it then makes the
 * prompt end in a closed think block.
 */
#include "refinement/llamacpp/ChatTemplatePrompt.h"

#include "ml/TokenizerJson.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"
#include "refinement/llamacpp/LlamaCppEngineError.h"

namespace parlwise {
namespace {

const QString kClosedThinkBlock = QStringLiteral("<think>\n\n</think>\n\n");

}  // namespace

QString buildTemplateChatPrompt(const std::optional<std::string>& templateText, const ChatTemplateTokens& tokens,
                                const QString& system, const QString& user,
                                const std::optional<QString>& loadedModelID) {
  if (!templateText || templateText->empty()) throw LlamaCppEngineError(LlamaCppEngineErrorCode::missingChatTemplate);
  QString prompt;
  try {
    prompt = QString::fromStdString(ml::renderChatTemplate(
        *templateText, {{"system", system.toStdString()}, {"user", user.toStdString()}}, true, tokens.bos, tokens.eos,
        {{"enable_thinking", false}}));
  } catch (const std::exception& e) {
    throw LlamaCppEngineError(LlamaCppEngineErrorCode::chatTemplateFailed, e.what());
  }
  if (LlamaCppCatalog::suppressesThinking(loadedModelID) && !prompt.endsWith(kClosedThinkBlock)) {
    // A template that opens the reasoning itself ends in "<think>\n": close that one.
    if (prompt.endsWith(QStringLiteral("<think>\n"))) prompt.chop(8);
    prompt += kClosedThinkBlock;
  }
  return prompt;
}

}  // namespace parlwise
