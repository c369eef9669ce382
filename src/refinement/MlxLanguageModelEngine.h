#pragma once
// An MLX-format checkpoint from the model hub run through llama.cpp: its files are fetched into
// the model's cache folder when incomplete, converted once into a GGUF beside them, and that
// file is loaded into a llama.cpp engine that answers every request with the prompts, limits
// and sampling of MLX models, their answers cleaned and checked here.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "foundation/async/Clock.h"
#include "refinement/LanguageModelEngine.h"

namespace parlwise {

class AnalyticsService;
class LlamaCppEngine;

class MlxLanguageModelEngine final : public LanguageModelEngine {
 public:
  // Fraction of the load (0…1) and, while downloading, the speed in bytes per second.
  using Progress = std::function<void(double fraction, std::optional<double> speed)>;

  static constexpr float kRefineTemperature = 0.1f;
  static constexpr float kChatTemperature = 0.3f;

  // `analytics` none: the shared service.
  explicit MlxLanguageModelEngine(Clock& clock = Clock::system(), Progress progress = {},
                                  AnalyticsService* analytics = nullptr);
  ~MlxLanguageModelEngine() override;

  QCoro::Task<> load(QString modelID) override;
  bool unload(std::function<void()> completion = {}) override;
  QCoro::Task<QString> refine(QString text, QStringList hintWords, QString language, LLMRefinementOptions options,
                              std::function<void(const QString&)> onPartial) override;
  QCoro::Task<std::optional<QString>> chat(QString systemPrompt, QString userPrompt, int maxTokens) override;
  const LanguageModelRunMetrics& metrics() const override;
  QString analyticsBackend() const override { return QStringLiteral("mlx"); }
  std::optional<QList<float>> sentenceEmbedding(const QString& text) override;

 private:
  QCoro::Task<> fetchCheckpoint(QString modelID, QString folder);

  Clock& clock_;
  Progress progress_;
  AnalyticsService* analytics_;
  std::shared_ptr<LlamaCppEngine> llama_;
  LanguageModelRunMetrics metrics_;
};

}  // namespace parlwise
