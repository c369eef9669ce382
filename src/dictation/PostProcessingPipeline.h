#pragma once
// Turns the raw transcript of one dictation into the text that is pasted and kept in the
// history: dictionary, phonetic names or refinement, clean-up, paste, history.
#include "dictation/state/DictationState.h"
#include "foundation/async/Lifetime.h"
#include "foundation/LLMRefinementOptions.h"
#include "refinement/TextRefinementProvider.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <optional>

namespace parlwise {

class AnalyticsService;
class Clock;
class HintPromptService;
class SettingsManager;
class TextInjectionService;
class TranscriptionHistoryService;

class PostProcessingPipeline {
 public:
  struct Services {
    SettingsManager& settingsManager;
    HintPromptService& hintPromptService;
    // The language-model service: available exactly while a model is loaded.
    TextRefinementProvider& llmService;
    // The system language model, where this machine has one.
    TextRefinementProvider* foundationModelProvider;
    TextInjectionService& textInjectionService;
    TranscriptionHistoryService& historyService;
    StyleReferenceBuilder* styleLearningService;
    // Held weakly; shows a streamed refinement as it arrives.
    DictationState* dictation;
    AnalyticsService& analytics;
    Clock& clock;
  };

  struct RefineResult {
    QString text;
    bool llmRefined = true;
    std::optional<QString> llmError;
  };

  explicit PostProcessingPipeline(Services services);

  // A failed refinement delivers the unrefined text; a dictation still running when the
  // pipeline is destroyed ends with CancellationError.
  QCoro::Task<QString> process(QString text, QString language);

  // The contact-name files the Learning page writes.
  static QString contactNamesFilePath();
  static QString meCardNamesFilePath();

  // Exposed for tests.
  static QStringList relevantContactNames(const QString& text, const QStringList& words,
                                          const QSet<QString>& contactNames, int limit);
  static bool isFillerOnly(const LLMRefinementOptions& options);
  QStringList buildHintWords(const QString& text) const;
  LLMRefinementOptions buildRefinementOptions(const QString& text, const QString& language) const;

 private:
  QCoro::Task<RefineResult> refine(QString text, QString language);
  QString applyReplacements(const QString& text);
  QCoro::Task<RefineResult> refineWithLLM(QString transcript, QString text, QString language);
  TextRefinementProvider* selectRefinementProvider() const;
  void logRefinementResult(const QString& transcript, const QString& dictionaryText, const QString& refined,
                           const LLMRefinementOptions& options, const TextRefinementProvider& provider) const;

  SettingsManager& settingsManager_;
  HintPromptService& hintPromptService_;
  TextRefinementProvider& llmService_;
  TextRefinementProvider* foundationModelProvider_;
  TextInjectionService& textInjectionService_;
  TranscriptionHistoryService& historyService_;
  StyleReferenceBuilder* styleLearningService_;
  QPointer<DictationState> dictation_;
  AnalyticsService& analytics_;
  Clock& clock_;
  Lifetime lifetime_;
};

}  // namespace parlwise
