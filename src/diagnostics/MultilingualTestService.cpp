/*
 * Checks whether the refinement model keeps each language: every table sentence goes through
 * LLMService::refineText in turn, and the answer is scored by its detected language and its
 * script. The running flag blocks a second run. The results are rebuilt with fresh identifiers at
 * the start, and each row is updated in place as its answer arrives, with a change signal for the
 * interface.
 */
#include "diagnostics/MultilingualTestService.h"

#include <QPointer>

#include <chrono>

#include "foundation/Log.h"
#include "refinement/LLMService.h"
#include "refinement/RefinementPrompts.h"
#include "diagnostics/TestLanguages.h"

PARLWISE_DEFINE_LOG(lcMultilingualTest, "MultilingualTest")

namespace parlwise {

MultilingualTestService::MultilingualTestService(QObject* parent) : QObject(parent) {}

QCoro::Task<> MultilingualTestService::run(LLMService& llmService) {
  if (isRunning_) co_return;
  const QList<TestLanguage>& languages = multilingualTestLanguages();
  setIsRunning(true);
  setProgress(0, int(languages.size()));
  QList<Result> rows;
  for (const TestLanguage& language : languages) {
    Result row;
    row.id = QUuid::createUuid();
    row.langCode = language.code;
    row.langName = englishLanguageName(language.code);
    row.input = language.sentence;
    rows.append(std::move(row));
  }
  QList<QUuid> ids;
  for (const Result& row : rows) ids.append(row.id);
  results_ = std::move(rows);
  emit resultsChanged();

  QPointer<MultilingualTestService> self(this);
  // If the language model service is destroyed mid-run, each remaining language fails with a
  // cancellation error instead of using the service.
  QPointer<LLMService> service(&llmService);
  for (qsizetype i = 0; i < languages.size(); ++i) {
    const TestLanguage& language = languages[i];
    setProgress(int(i + 1), int(languages.size()));
    // Uses the steady clock, so wall-clock changes during a slow answer do not skew the seconds.
    // The time is recorded only when an answer arrives.
    const auto started = std::chrono::steady_clock::now();
    std::optional<QString> refined;
    QString failure;
    try {
      if (!service) throw CancellationError();
      auto refining = service->refineText(language.sentence, {}, language.code, LLMRefinementOptions{});
      refined = co_await std::move(refining);
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    // The list may have been cleared meanwhile: the row is found by its identifier, or skipped.
    Result* found = rowWithID(ids[i]);
    Result scratch;
    // A cleared row is still scored, into a scratch row, so the log line can be written.
    Result& row = found ? *found : scratch;
    if (refined) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      row.output = *refined;
      row.refineTime = seconds;
      row.detectedLang = detectDominantLanguage(*refined);
      row.languageMatch = languageCodesMatch(row.detectedLang, language.code);
      row.scriptMatch = scriptMatchesLanguage(*refined, language.scripts);
      qCInfo(lcMultilingualTest, "[ML] %s: %s detected=%s time=%.*fs", qUtf8Printable(language.code),
             row.languageMatch || row.scriptMatch ? "✅" : "❌",
             qUtf8Printable(row.detectedLang.value_or(QStringLiteral("nil"))), 2, seconds);
    } else {
      // The failure text is stored in the row as it is, but redacted before it is logged.
      row.error = failure;
      qCCritical(lcMultilingualTest, "[ML] %s: ❌ error=%s", qUtf8Printable(language.code),
                 qUtf8Printable(log::redact(failure)));
    }
    if (found) emit resultsChanged();
  }
  setIsRunning(false);
}

void MultilingualTestService::clearResults() {
  if (results_.isEmpty()) return;
  results_.clear();
  emit resultsChanged();
}

MultilingualTestService::Result* MultilingualTestService::rowWithID(const QUuid& id) {
  for (Result& row : results_)
    if (row.id == id) return &row;
  return nullptr;
}

void MultilingualTestService::setIsRunning(bool running) {
  if (isRunning_ == running) return;
  isRunning_ = running;
  emit isRunningChanged();
}

// Emits only when the index or the total actually changes.
void MultilingualTestService::setProgress(int index, int total) {
  if (progressIndex_ == index && progressTotal_ == total) return;
  progressIndex_ = index;
  progressTotal_ = total;
  emit progressChanged();
}

}  // namespace parlwise
