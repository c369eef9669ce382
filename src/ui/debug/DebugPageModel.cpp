/*
 * Gives the Debug page's four sections to QML: the LLM benchmark, the multilingual refinement
 * test, the ASR multilingual test and keigo verification. Each section has properties, lists of
 * preformatted rows and actions. Results and run flags live in a DebugPageState, which the
 * services can share so that it may outlive this model. The constructor turns changes in settings,
 * the LLM and ASR services and the state's test services into a few coarse signals, and views read
 * the values again when these fire. Long runs start as detached coroutines that hold the state by
 * shared pointer.
 */
#include "ui/debug/DebugPageModel.h"

#include <QLocale>
#include <QVariantMap>

#include "asr/ASRBenchmarkService.h"
#include "foundation/Log.h"
#include "foundation/SettingsManager.h"
#include "foundation/TextMetrics.h"
#include "foundation/UserDefaultsStore.h"
#include "catalog/LLMModelInfo.h"
#include "refinement/LLMService.h"
#include "diagnostics/TestLanguages.h"

// These are the log categories for the info lines of the copy actions.
PARLWISE_DECLARE_LOG(lcBenchmark)
PARLWISE_DECLARE_LOG(lcKeigoVerification)

namespace parlwise::ui {
namespace {

// These are the user-defaults keys of the two debug toggles; both read as false while unset.
const QString kShowArchivedKey = QStringLiteral("showArchivedLLMModels");
const QString kSpeculativeKey = QStringLiteral("useSpeculativeDecoding");
// The multilingual self-tests colour a pass rate red below this percentage.
constexpr int kMultilingualRedBelowPercent = 90;

// Packs a rate into the {text, color} map that the views use. For example, 9 of 10 with threshold
// 90 gives "9 / 10  (90%)" and an empty colour, because 90 is not below 90.
QVariantMap passRateMap(const PassRate& rate, int redBelowPercent) {
  return {{QStringLiteral("text"), passRateText(rate.passed, rate.total, rate.percent())},
          {QStringLiteral("color"), passToneColor(rate.tone(redBelowPercent))}};
}

// Serves the result types of both multilingual services. A row passes when the language or the
// script matched, and every row counts toward the total.
template <typename Row>
PassRate multilingualPassRateOf(const QList<Row>& rows) {
  PassRate rate;
  rate.total = int(rows.size());
  for (const Row& r : rows) rate.passed += r.languageMatch || r.scriptMatch ? 1 : 0;
  return rate;
}

}  // namespace

DebugPageModel::DebugPageModel(DebugPageServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      state_(services_.state ? services_.state : std::make_shared<DebugPageState>()),
      testInput_(benchmarkPresets().front().text) {
  connect(&services_.llm, &LLMService::loadedModelIDChanged, this, &DebugPageModel::modelChanged);
  // Each of these refinement settings only emits optionsChanged; activeOptions() builds the
  // options again when it is read.
  for (auto signal : {&SettingsManager::llmConvertToKeigoChanged, &SettingsManager::llmRemoveFillersChanged,
                      &SettingsManager::llmCompressTextChanged, &SettingsManager::llmTranslateToTargetChanged,
                      &SettingsManager::llmTargetLanguageChanged, &SettingsManager::llmUseCustomPromptChanged,
                      &SettingsManager::llmCustomPromptChanged})
    connect(&services_.settings, signal, this, &DebugPageModel::optionsChanged);
  // The state's signals are forwarded, not cached, so every model sharing the state sees changes
  // made through any of them.
  connect(state_.get(), &DebugPageState::benchmarkChanged, this, &DebugPageModel::benchmarkChanged);
  connect(state_.get(), &DebugPageState::keigoChanged, this, &DebugPageModel::keigoChanged);
  MultilingualTestService& ml = state_->multilingualTest();
  // All three signals collapse into multilingualChanged, so each progress tick also makes views
  // read the rows and pass rate again.
  for (auto signal : {&MultilingualTestService::resultsChanged, &MultilingualTestService::isRunningChanged,
                      &MultilingualTestService::progressChanged})
    connect(&ml, signal, this, &DebugPageModel::multilingualChanged);
  ASRMultilingualTestService& asr = state_->asrMultilingualTest();
  for (auto signal : {&ASRMultilingualTestService::resultsChanged, &ASRMultilingualTestService::phaseChanged,
                      &ASRMultilingualTestService::progressChanged, &ASRMultilingualTestService::statusMessageChanged})
    connect(&asr, signal, this, &DebugPageModel::asrChanged);
  // An engine switch also emits asrChanged, since asrEngineLabel() and canRunASRTests() depend on
  // the active engine.
  connect(&services_.asr, &ASRBenchmarkService::activeEngineChanged, this, &DebugPageModel::asrChanged);
}

QString DebugPageModel::loadedModelText() const { return ui::loadedModelText(services_.llm.loadedModelID()); }
bool DebugPageModel::hasModel() const { return services_.llm.loadedModelID().has_value(); }

bool DebugPageModel::showArchivedModels() const { return UserDefaultsStore::shared().boolForKey(kShowArchivedKey, false); }

// There is no equality check, so togglesChanged fires even when the stored value does not change.
void DebugPageModel::setShowArchivedModels(bool on) {
  UserDefaultsStore::shared().set(kShowArchivedKey, on);
  emit togglesChanged();
}

bool DebugPageModel::useSpeculativeDecoding() const {
  return UserDefaultsStore::shared().boolForKey(kSpeculativeKey, false);
}

void DebugPageModel::setUseSpeculativeDecoding(bool on) {
  UserDefaultsStore::shared().set(kSpeculativeKey, on);
  emit togglesChanged();
}

QString DebugPageModel::archivedModelsCaption() const {
  // The count is taken at each read; for example, 3 entries read "3 archived model(s) available
  // for re-testing."
  return QString::number(llmArchivedModels().size()) + tr(" archived model(s) available for re-testing.");
}

void DebugPageModel::restartOnboarding() {
  // Does nothing when the services carry no restart callback.
  if (services_.onRestartOnboarding) services_.onRestartOnboarding();
}

QStringList DebugPageModel::presetNames() const {
  QStringList names;
  for (const BenchmarkPreset& p : benchmarkPresets()) names << p.name;
  return names;
}

void DebugPageModel::setSelectedPreset(int index) {
  // Index -1 means the user's own text and leaves the input as it is. Out-of-range or unchanged
  // indices return without a signal.
  if (index < -1 || index >= benchmarkPresets().size() || index == selectedPreset_) return;
  selectedPreset_ = index;
  if (index >= 0) testInput_ = benchmarkPresets()[index].text;
  emit inputsChanged();
}

void DebugPageModel::setTestInput(const QString& text) {
  if (text == testInput_) return;
  testInput_ = text;
  // The first edit of a preset's text makes it a text of one's own.
  if (selectedPreset_ >= 0 && text != benchmarkPresets()[selectedPreset_].text) selectedPreset_ = -1;
  emit inputsChanged();
}

QString DebugPageModel::testInputCountText() const {
  return QString::number(characterCount(testInput_)) + QStringLiteral(" chars");
}

void DebugPageModel::setHintWords(const QString& text) {
  if (text == hintWords_) return;
  hintWords_ = text;
  emit inputsChanged();
}

QString DebugPageModel::hintWordCountText() const {
  // The figure is the number of entries that parseHintWords returns for the current text.
  return QString::number(parseHintWords(hintWords_).size()) + QStringLiteral(" words");
}

QString DebugPageModel::activeOptions() const { return optionsLabel(benchmarkRefinementOptions(services_.settings)); }

bool DebugPageModel::isRunning() const { return state_->isRunning(); }

QVariantList DebugPageModel::benchmarkRows() const {
  QVariantList rows;
  for (const LLMBenchmarkResult& r : state_->benchmarkResults()) {
    rows.append(QVariantMap{
        {QStringLiteral("modelLabel"), r.modelLabel},
        {QStringLiteral("time"), QLocale().toString(r.timestamp.toLocalTime().time(), QLocale::ShortFormat)},
        {QStringLiteral("promptTokens"), QString::number(r.promptTokens) + QStringLiteral(" tok")},
        {QStringLiteral("promptRate"), fixed(r.promptTokensPerSec, 1) + QStringLiteral(" tok/s")},
        {QStringLiteral("promptTime"), fixed(r.promptTime, 3) + QStringLiteral(" s")},
        {QStringLiteral("generationTokens"), QString::number(r.generationTokens) + QStringLiteral(" tok")},
        {QStringLiteral("generateRate"), fixed(r.generateTokensPerSec, 1) + QStringLiteral(" tok/s")},
        {QStringLiteral("generateTime"), fixed(r.generateTime, 3) + QStringLiteral(" s")},
        {QStringLiteral("processingTime"), fixed(r.processingTime, 3) + QStringLiteral(" s")},
        {QStringLiteral("stopReason"), r.stopReason},
        {QStringLiteral("promptBuild"), fixed(r.phasePromptBuildMs, 2) + QStringLiteral(" ms")},
        {QStringLiteral("sessionCreate"), fixed(r.phaseSessionCreateMs, 2) + QStringLiteral(" ms")},
        {QStringLiteral("firstToken"), fixed(r.phaseFirstTokenMs, 1) + QStringLiteral(" ms")},
        {QStringLiteral("streamLoop"), fixed(r.phaseStreamLoopMs, 1) + QStringLiteral(" ms")},
        {QStringLiteral("postProcess"), fixed(r.phasePostProcessMs, 2) + QStringLiteral(" ms")},
        {QStringLiteral("options"), QStringLiteral("Options: ") + r.optionsLabel},
        {QStringLiteral("output"), r.output},
        {QStringLiteral("lengthChange"), lengthChangeSummary(r.inputLength, characterCount(r.output))},
    });
  }
  return rows;
}

void DebugPageModel::runBenchmark() {
  const std::optional<QString> modelID = services_.llm.loadedModelID();
  // Does nothing without a loaded model.
  if (!modelID) return;
  // The options are read once and passed both into the context and to executeBenchmark, so the two
  // see the same settings.
  const LLMRefinementOptions options = benchmarkRefinementOptions(services_.settings);
  executeBenchmark(state_, &services_.llm, benchmarkContext(*modelID, options, testInput_, hintWords_), options);
}

void DebugPageModel::copyBenchmarkReport(int row) {
  const auto& results = state_->benchmarkResults();
  // Out-of-range rows are ignored, so an index that is stale after a clear copies nothing.
  if (row < 0 || row >= results.size()) return;
  const QString report = benchmarkReport(results[row]);
  putOnClipboard(report);
  qCInfo(lcBenchmark, "[Benchmark] Copied 1 result to pasteboard (%ld chars)", long(characterCount(report)));
}

// There is no check for an empty list; with no results the log line reports 0 results.
void DebugPageModel::copyAllBenchmarkReports() {
  const QString reports = benchmarkReports(state_->benchmarkResults());
  putOnClipboard(reports);
  qCInfo(lcBenchmark, "[Benchmark] Copied %ld results to pasteboard (%ld chars)", long(state_->benchmarkResults().size()),
         long(characterCount(reports)));
}

void DebugPageModel::clearBenchmarkResults() { state_->clearBenchmarkResults(); }

bool DebugPageModel::multilingualRunning() const { return state_->multilingualTest().isRunning(); }
int DebugPageModel::multilingualProgressIndex() const { return state_->multilingualTest().progressIndex(); }
int DebugPageModel::multilingualProgressTotal() const { return state_->multilingualTest().progressTotal(); }

QVariantMap DebugPageModel::multilingualPassRate() const {
  return passRateMap(multilingualPassRateOf(state_->multilingualTest().results()), kMultilingualRedBelowPercent);
}

QVariantList DebugPageModel::multilingualRows() const {
  QVariantList rows;
  for (const MultilingualTestService::Result& r : state_->multilingualTest().results())
    rows.append(QVariantMap{{QStringLiteral("mark"), QString::fromUtf8(r.languageMatch || r.scriptMatch ? "✅" : "❌")},
                            {QStringLiteral("langCode"), r.langCode},
                            {QStringLiteral("langName"), r.langName},
                            {QStringLiteral("time"), fixed(r.refineTime, 2) + QLatin1Char('s')},
                            {QStringLiteral("input"), r.input},
                            {QStringLiteral("output"), r.output.isEmpty() ? QStringLiteral("(empty)") : r.output},
                            {QStringLiteral("detected"), r.detectedLang.value_or(QStringLiteral("nil"))},
                            {QStringLiteral("languageMatch"), r.languageMatch},
                            {QStringLiteral("scriptMatch"), r.scriptMatch},
                            {QStringLiteral("error"), r.error.value_or(QString())}});
  return rows;
}

void DebugPageModel::runMultilingualTest() {
  if (!hasModel()) return;
  // The coroutine copies the shared state pointer and guards the LLM service with a QPointer. The
  // null check runs once, when the coroutine starts. The returned task is dropped, so this call
  // returns at the coroutine's first suspension while the frame keeps the state alive.
  [](std::shared_ptr<DebugPageState> state, QPointer<LLMService> llm) -> QCoro::Task<> {
    if (!llm) co_return;
    auto running = state->multilingualTest().run(*llm);
    co_await std::move(running);
  }(state_, &services_.llm);
}

void DebugPageModel::clearMultilingualResults() { state_->multilingualTest().clearResults(); }

QString DebugPageModel::asrEngineLabel() const {
  // Shows "None" both when no engine is active and when the active engine's label is empty.
  const QString label = services_.asr.activeEngine() ? services_.asr.activeModelLabel() : QString();
  return label.isEmpty() ? QStringLiteral("None") : label;
}

QString DebugPageModel::ttsModel() const { return ASRMultilingualTestService::synthesisModel(); }
int DebugPageModel::sampleCount() const { return state_->asrMultilingualTest().existingSampleCount(); }
int DebugPageModel::asrPhase() const { return int(state_->asrMultilingualTest().phase()); }
int DebugPageModel::asrProgressIndex() const { return state_->asrMultilingualTest().progressIndex(); }
int DebugPageModel::asrProgressTotal() const { return state_->asrMultilingualTest().progressTotal(); }
QString DebugPageModel::asrStatusMessage() const { return state_->asrMultilingualTest().statusMessage(); }

// Needs an active engine and at least one sample that already exists.
bool DebugPageModel::canRunASRTests() const { return services_.asr.activeEngine().has_value() && sampleCount() > 0; }

QVariantMap DebugPageModel::asrPassRate() const {
  return passRateMap(multilingualPassRateOf(state_->asrMultilingualTest().results()), kMultilingualRedBelowPercent);
}

QVariantList DebugPageModel::asrRows() const {
  QVariantList rows;
  for (const ASRMultilingualTestService::Result& r : state_->asrMultilingualTest().results()) {
    // ✅ means a match, ❌ means the sample's WAV exists but did not match, and ⏸ means there is no
    // WAV for that language.
    const char* mark = r.languageMatch || r.scriptMatch ? "✅" : r.wavExists ? "❌" : "⏸";
    rows.append(QVariantMap{{QStringLiteral("mark"), QString::fromUtf8(mark)},
                            {QStringLiteral("langCode"), r.langCode},
                            {QStringLiteral("langName"), r.langName},
                            {QStringLiteral("wavExists"), r.wavExists},
                            {QStringLiteral("time"), fixed(r.transcribeTime, 2) + QLatin1Char('s')},
                            {QStringLiteral("expected"), r.expected},
                            {QStringLiteral("transcribed"), r.transcribed.isEmpty() ? QStringLiteral("(empty)") : r.transcribed},
                            {QStringLiteral("detected"), r.detectedLang.value_or(QStringLiteral("nil"))},
                            {QStringLiteral("languageMatch"), r.languageMatch},
                            {QStringLiteral("scriptMatch"), r.scriptMatch},
                            {QStringLiteral("error"), r.error.value_or(QString())}});
  }
  return rows;
}

void DebugPageModel::generateSamples(bool overwrite) {
  // Works the same detached way as the other runs; overwrite is passed through unchanged.
  [](std::shared_ptr<DebugPageState> state, bool overwrite) -> QCoro::Task<> {
    auto generating = state->asrMultilingualTest().generateSamples(overwrite);
    co_await std::move(generating);
  }(state_, overwrite);
}

void DebugPageModel::runASRTests() {
  // The ASR service is checked only once, before the first suspension.
  [](std::shared_ptr<DebugPageState> state, QPointer<ASRBenchmarkService> asr) -> QCoro::Task<> {
    if (!asr) co_return;
    auto testing = state->asrMultilingualTest().runTests(*asr);
    co_await std::move(testing);
  }(state_, &services_.asr);
}

void DebugPageModel::clearASRResults() { state_->asrMultilingualTest().setResults({}); }

void DebugPageModel::revealSamplesFolder() {
  // Does nothing when the services carry no reveal callback.
  if (services_.revealFolder) services_.revealFolder(ASRMultilingualTestService::samplesDirectory());
}

bool DebugPageModel::isKeigoVerifying() const { return state_->isKeigoVerifying(); }

QVariantMap DebugPageModel::keigoPassRate() const {
  // Keigo uses its own threshold constant, not the multilingual 90 percent.
  return passRateMap(ui::keigoPassRate(state_->keigoResults()), kKeigoRedBelowPercent);
}

QVariantList DebugPageModel::keigoRows() const {
  QVariantList rows;
  for (const KeigoVerificationResult& r : state_->keigoResults()) {
    QVariantList chips;
    // The indicator chips are computed again from input and output on every read; they are not
    // stored with the result.
    for (const KeigoIndicator& i : keigoIndicators(r.input, r.output))
      chips.append(QVariantMap{{QStringLiteral("name"), i.name}, {QStringLiteral("passed"), i.passed}});
    rows.append(QVariantMap{{QStringLiteral("label"), r.sampleLabel},
                            {QStringLiteral("duration"), fixed(r.durationMs, 0) + QStringLiteral(" ms")},
                            {QStringLiteral("isError"), r.isError},
                            {QStringLiteral("error"), QStringLiteral("Error: ") + r.errorMessage.value_or(QString())},
                            {QStringLiteral("input"), r.input},
                            {QStringLiteral("output"), r.output},
                            {QStringLiteral("indicators"), chips}});
  }
  return rows;
}

void DebugPageModel::runKeigoVerification() {
  // Unlike the multilingual run, a second start while a verification is running is refused here.
  if (!hasModel() || state_->isKeigoVerifying()) return;
  ui::runKeigoVerification(state_, &services_.llm);
}

void DebugPageModel::copyKeigoResult(int row) {
  const auto& results = state_->keigoResults();
  if (row < 0 || row >= results.size()) return;
  const QString report = keigoReport(results[row]);
  putOnClipboard(report);
  qCInfo(lcKeigoVerification, "[Keigo] Copied 1 result to pasteboard (%ld chars)", long(characterCount(report)));
}

void DebugPageModel::copyAllKeigoResults() {
  // The whole report includes the loaded model identifier, if any, and the current UTC time.
  const QString report =
      keigoWholeReport(state_->keigoResults(), services_.llm.loadedModelID(), QDateTime::currentDateTimeUtc());
  putOnClipboard(report);
  qCInfo(lcKeigoVerification, "[Keigo] Copied %ld results to pasteboard (%ld chars)", long(state_->keigoResults().size()),
         long(characterCount(report)));
}

void DebugPageModel::clearKeigoResults() { state_->clearKeigoResults(); }

}  // namespace parlwise::ui
