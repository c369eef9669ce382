#pragma once
// A provider that is never available: the pipeline then delivers the unrefined text. Stands
// in where no language model exists.
#include "refinement/TextRefinementProvider.h"

namespace parlwise {

class UnavailableRefinementProvider : public TextRefinementProvider {
 public:
  bool isAvailable() const override { return false; }
  QString providerName() const override { return QStringLiteral("none"); }
  QCoro::Task<std::optional<QString>> chat(QString, QString, int) override { co_return std::nullopt; }
  QCoro::Task<QString> refine(QString text, QStringList, QString, LLMRefinementOptions) override { co_return text; }
  QCoro::Task<QString> refineStreaming(QString text, QStringList, QString, LLMRefinementOptions,
                                       std::function<void(const QString&)>) override {
    co_return text;
  }
};

}  // namespace parlwise
