#pragma once
// What refines a transcript: the language-model service and the system-model provider.
#include "foundation/LLMRefinementOptions.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace parlwise {

class TextRefinementProvider {
 public:
  virtual ~TextRefinementProvider() = default;

  virtual bool isAvailable() const = 0;
  // Back-end name used in log lines and failure texts.
  virtual QString providerName() const = 0;
  // Never throws: none when no model answers or the trimmed answer is empty.
  virtual QCoro::Task<std::optional<QString>> chat(QString systemPrompt, QString userPrompt, int maxTokens) = 0;
  // Both refine forms may throw (any std::exception); the answer is used unchanged.
  virtual QCoro::Task<QString> refine(QString text, QStringList hintWords, QString language,
                                      LLMRefinementOptions options) = 0;
  virtual QCoro::Task<QString> refineStreaming(QString text, QStringList hintWords, QString language,
                                               LLMRefinementOptions options,
                                               std::function<void(const QString& chunk)> onPartial) = 0;
};

// The writing-style reference block built from the user's samples; none without samples.
class StyleReferenceBuilder {
 public:
  virtual ~StyleReferenceBuilder() = default;
  virtual std::optional<QString> buildStyleReference(const QString& text, const QString& language,
                                                     int exampleCount) = 0;
};

}  // namespace parlwise
