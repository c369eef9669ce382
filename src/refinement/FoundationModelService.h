#pragma once
// The refinement provider on the system's own language model ("apple-intelligence" in the
// settings): each request is one fresh answer, cleaned and checked like every back end's.
#include <QCoro/QCoroTask>
#include <QObject>

#include <optional>

#include "foundation/async/Clock.h"
#include "refinement/SystemLanguageModel.h"
#include "refinement/TextRefinementProvider.h"

namespace parlwise {

class FoundationModelService : public QObject, public TextRefinementProvider {
  Q_OBJECT
  Q_PROPERTY(double lastProcessingTime READ lastProcessingTime NOTIFY metricsChanged)

 public:
  explicit FoundationModelService(Clock& clock = Clock::system(), QObject* parent = nullptr);

  double lastProcessingTime() const { return lastProcessingTime_; }
  int64_t lastTokenCount() const { return 0; }
  double lastPhasePromptBuildMs() const { return lastPhasePromptBuildMs_; }
  double lastPhaseSessionCreateMs() const { return lastPhaseSessionCreateMs_; }
  double lastPhaseRespondMs() const { return lastPhaseRespondMs_; }
  double lastPhasePostProcessMs() const { return lastPhasePostProcessMs_; }
  // Why the system model cannot be used; empty while it can.
  QString unavailableReason() const { return model_.unavailableReason(); }

  // The answer of the first check holds for the life of the process.
  bool isAvailable() const override;
  QString providerName() const override { return QStringLiteral("System Model"); }
  QCoro::Task<std::optional<QString>> chat(QString systemPrompt, QString userPrompt, int maxTokens) override;
  QCoro::Task<QString> refine(QString text, QStringList hintWords, QString language,
                              LLMRefinementOptions options) override;
  QCoro::Task<QString> refineStreaming(QString text, QStringList hintWords, QString language,
                                       LLMRefinementOptions options,
                                       std::function<void(const QString& chunk)> onPartial) override;

  // The labels and markers a system-model answer loses before the output check.
  static QString cleanAnswer(const QString& answer);

 signals:
  void metricsChanged();

 private:
  Clock& clock_;
  mutable SystemLanguageModel model_;
  mutable std::optional<bool> cachedAvailability_;
  double lastProcessingTime_ = 0;
  double lastPhasePromptBuildMs_ = 0;
  double lastPhaseSessionCreateMs_ = 0;
  double lastPhaseRespondMs_ = 0;
  double lastPhasePostProcessMs_ = 0;
};

}  // namespace parlwise
