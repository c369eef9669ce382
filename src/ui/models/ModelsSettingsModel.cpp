/*
 * Backs the Models settings page: the mode picker, the speech and language model lists, storage
 * figures, confirmation alerts, refinement options, presets, the prompt editor and the diagnosis
 * wizard. It listens to every parameterless signal of the settings, app state, services,
 * coordinator, engines and download tasks, and coalesces them into one changed() per event-loop
 * turn. QML then rereads computed properties such as speechRows() and llmRows(), which rebuild
 * their maps from live service state each time. A user action either raises an alert flag and
 * waits for a confirm method, or writes settings and starts a coroutine that loads models and
 * reports through AppState. The coroutines hold a QPointer to the page and touch its fields only
 * while it exists.
 */
#include "ui/models/ModelsSettingsModel.h"

#include <QCoreApplication>
#include <QMetaProperty>
#include <QSet>
#include <QTimer>
#include <coroutine>
#include <cstdio>

#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "catalog/EngineRegistry.h"
#include "asr/Qwen3ModelFiles.h"
#include "catalog/QwenASRModelInfo.h"
#include "asr/TranscriptionEngine.h"
#include "catalog/CohereModelInfo.h"
#include "foundation/AnalyticsService.h"
#include "foundation/AppConstants.h"
#include "foundation/ModelDownloadTask.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "foundation/async/Clock.h"
#include "models/ModelFiles.h"
#include "catalog/LLMModelInfo.h"
#include "refinement/LLMService.h"
#include "coordination/MLXEngineCoordinator.h"
#include "coordination/ModelDiagnosticService.h"
#include "refinement/RefinementPrompts.h"
#include "ui/models/ModelDiagnosticModel.h"
#include "ui/models/ModelRowPresentation.h"

namespace parlwise::ui {
namespace {

// These identifiers are resolved once at static initialisation. modeDefaults and the mode loads
// use the same values, so the stored settings and the loaded models agree.
const QString kRefinerID = modeLanguageModelID(AppMode::balance);
const QString kBestQualityLLM = modeLanguageModelID(AppMode::bestQuality);
const QString kBalanceASR = modeSpeechModelID(AppMode::balance);
const QString kSystemModelID = QStringLiteral("apple-intelligence");

// Gives the main thread back once: the caller's frame finishes before the load begins.
struct YieldToEventLoop {
  // Always suspends. The resume is posted as a queued call on the application object, so it runs
  // on a later event-loop pass on the main thread.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}
};

// Uses the AppState translation context.
QString ready() { return QCoreApplication::translate("AppState", "Ready"); }

// An id in this set gets the "new" badge in llmRows().
const QSet<QString>& newLLMModelIDs() {
  static const QSet<QString> ids{
      "mlx-community/granite-3.3-2b-instruct-4bit", "mlx-community/Qwen3.5-2B-MLX-4bit",
      "mlx-community/Phi-4-mini-instruct-4bit",     "mlx-community/gemma-3-text-4b-it-4bit",
      "mlx-community/gemma-3n-E4B-it-lm-4bit",      "mlx-community/Llama-3.2-3B-Instruct-4bit",
      "mlx-community/Llama-3-ELYZA-JP-8B-4bit",     "mlx-community/EuroLLM-22B-Instruct-2512-mlx-4bit",
      "mlx-community/gemma-4-e2b-it-4bit",          "mlx-community/gemma-4-e4b-it-4bit",
      "mlx-community/RakutenAI-7B-chat-MLX-4bit"};
  return ids;
}

// The catalog facts every speech row shows beyond the registry's.
struct SpeechCatalogFacts {
  bool isNew = false;
  bool isEnergyEfficient = false;
  QString tooltip;
};

// Searches the three catalogs in turn. An id found in none of them gets no badges and an empty
// tooltip.
SpeechCatalogFacts speechFacts(const QString& id) {
  for (const auto& m : qwenASRAvailableModels())
    if (m.id == id) return {m.isNew, m.isEnergyEfficient, m.tooltip};
  // The Cohere catalog carries only sizes; its one model is new and energy efficient.
  for (const auto& m : cohereAvailableModels())
    if (m.id == id)
      return {true, true,
              QCoreApplication::translate(
                  "ModelsSettings", "Cohere Transcribe 2B (Beta). Literal transcription, no LLM corrections. Best for "
                                    "short phrases (≤7s). Long audio may be unstable. 14 languages. 16GB+ RAM "
                                    "recommended.")};
  for (const auto& m : qwen3CoreMLAvailableModels())
    if (m.id == id) return {m.isNew, m.isEnergyEfficient, m.tooltip};
  return {};
}

QString rowLabelPrefix(ASREngine engine) {
  // ASREngine::cohere gets its own prefix; every other engine, qwenCoreML included, shares the
  // other one.
  return engine == ASREngine::cohere ? QStringLiteral("Cohere Transcribe ") : QStringLiteral("Qwen3-ASR ");
}

// The measured size is used only for a cached model with a resolved folder and a nonzero size.
// Example: a cached model whose folder measures 0 bytes still shows the catalog text.
QString shownSize(const std::optional<QString>& folder, bool cached, const QString& catalogText) {
  if (!cached || !folder) return catalogText;
  const uint64_t bytes = directorySize(*folder);
  return bytes > 0 ? formatByteCount(bytes) : catalogText;
}

QCoro::Task<> loadLLMForMode(ModelsPageServices s, AppMode mode) {
  // Only balance and bestQuality call this; any mode other than balance maps to kBestQualityLLM.
  const QString id = mode == AppMode::balance ? kRefinerID : kBestQualityLLM;
  try {
    auto loading = s.llm.loadModel(id, true);
    co_await std::move(loading);
    // Success clears a stale error. A failure's text becomes what llmLoadError() shows on the
    // page.
    s.appState.setLlmLoadError(std::nullopt);
  } catch (const std::exception& e) {
    s.appState.setLlmLoadError(QString::fromUtf8(e.what()));
  }
}

QCoro::Task<> loadModelsForMode(ModelsPageServices s, AppMode mode) {
  switch (mode) {
    // Plain text needs no models, so everything unloads and the state counts as loaded.
    case AppMode::plainText:
      s.asr.unloadQwen();
      s.asr.unloadCohere();
      s.llm.unloadModel(true);
      s.appState.setIsModelLoaded(true);
      break;
    case AppMode::balance: {
      // loadEngine unloads every engine first and makes Qwen active on success.
      try {
        auto loading = s.asr.loadEngine(ASREngine::qwen, kBalanceASR);
        co_await std::move(loading);
      } catch (const std::exception&) {
      }
      s.appState.setIsModelLoaded(s.asr.activeEngine().has_value());
      auto llm = loadLLMForMode(s, mode);
      co_await std::move(llm);
      break;
    }
    case AppMode::bestQuality: {
      // Only the built-in speech engine is used here, so the app's own engines unload. Loaded is
      // set true after the language model attempt, whatever its outcome.
      s.asr.unloadQwen();
      s.asr.unloadCohere();
      auto llm = loadLLMForMode(s, mode);
      co_await std::move(llm);
      s.appState.setIsModelLoaded(true);
      break;
    }
    // Nothing loads for develop, and selectMode never starts a task for it.
    case AppMode::develop: break;
  }
}

QCoro::Task<> runModeTask(QPointer<ModelsSettingsModel> page, ModelsPageServices s, AppMode mode,
                          std::function<void()> finished) {
  auto loading = loadModelsForMode(s, mode);
  co_await std::move(loading);
  // "Ready" appears only when the load left something usable, or for plain text, which needs
  // nothing.
  if (s.appState.isModelLoaded() || mode == AppMode::plainText) s.appState.setStatusMessage(ready());
  // finished touches the page, so it runs only while the page exists.
  if (page) finished();
}

QCoro::Task<> runASRLoad(QPointer<ModelsSettingsModel> page, ModelsPageServices s, QString modelID, ASREngine engine,
                         std::function<void()> finished) {
  // Yields first, so the caller's refresh and state writes complete before the load begins.
  co_await YieldToEventLoop{};
  bool superseded = false;
  std::optional<QString> failure;
  try {
    // qwenCoreML loads directly through the speech service; the other engines load through the
    // coordinator.
    if (engine == ASREngine::qwenCoreML) {
      auto loading = s.asr.loadEngine(engine, modelID);
      co_await std::move(loading);
    } else {
      auto loading = s.coordinator.loadASR(engine, modelID);
      co_await std::move(loading);
    }
  } catch (const ASRBenchmarkError& e) {
    // Overtaken by a newer choice (the built-in engine among them), which set the state.
    superseded = e.code() == ASRBenchmarkError::Code::loadSuperseded;
    if (!superseded) failure = QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  // Printed and flushed so the failure appears in the console at once.
  if (failure) std::printf("[Parlwise] ASR model load failed: %s\n", qUtf8Printable(*failure));
  std::fflush(stdout);
  // A superseded load leaves the failure and loaded state to the newer choice. Otherwise the
  // failure is recorded for the model's row, or cleared on success.
  if (!superseded)
    s.appState.setSpeechModelLoadFailure(failure ? std::optional(SpeechModelLoadFailure{modelID, *failure}) : std::nullopt);
  if (!superseded) {
    s.appState.setIsModelLoaded(s.asr.activeEngine().has_value());
    if (s.asr.activeEngine()) s.appState.setStatusMessage(ready());
  }
  // finished runs in every outcome while the page exists, including a superseded load.
  if (page) finished();
}

// Not tied to the page. The outcome goes to AppState, which the page watches.
QCoro::Task<> runLLMLoad(ModelsPageServices s, QString modelID) {
  try {
    auto loading = s.coordinator.loadLLM(modelID);
    co_await std::move(loading);
    s.appState.setLlmLoadError(std::nullopt);
  } catch (const std::exception& e) {
    s.appState.setLlmLoadError(QString::fromUtf8(e.what()));
  }
}

}  // namespace

// Lists the settings each mode writes: engine id, model name, language model id (none keeps the
// stored one) and whether refinement is on. develop yields a default value; selectMode returns
// before applyMode for develop.
ModeDefaults modeDefaults(AppMode mode) {
  switch (mode) {
    case AppMode::plainText: return {QString(), QString(), std::nullopt, false};
    case AppMode::balance: return {QStringLiteral("qwen"), kBalanceASR, kRefinerID, true};
    case AppMode::bestQuality: return {QString(), QString(), kBestQualityLLM, true};
    case AppMode::develop: break;
  }
  return {};
}

// Returns the required ids that isRequiredModelOnDisk rejects, in requiredModelIDs order. An empty
// list means the mode can apply at once.
QStringList missingModelsForMode(AppMode mode) {
  QStringList missing;
  for (const QString& id : requiredModelIDs(mode))
    if (!isRequiredModelOnDisk(id)) missing << id;
  return missing;
}

namespace {

// What both lists do before downloading again: the event with the failure's category, then
// the error line goes.
void retryDownload(ModelDownloadTask* task, const QString& modelID) {
  // The category is read from the task before its error is cleared, because clearing it first
  // would always report "unknown".
  AnalyticsService::shared().logModelDownloadRetry(modelID, 1,
                                                   downloadErrorCategory(task ? task->error() : std::nullopt));
  if (task) task->setError(std::nullopt);
}

}  // namespace

// Checks run in order and the first match wins. Example: "Download cancelled by remote host" gives
// cancelled, not network, because cancel is checked first. An absent or empty error gives unknown.
QString downloadErrorCategory(const std::optional<QString>& error) {
  if (!error || error->isEmpty()) return QStringLiteral("unknown");
  if (error->startsWith(QLatin1String("Insufficient disk space"))) return QStringLiteral("insufficient_disk_space");
  if (error->contains(QLatin1String("not yet supported"))) return QStringLiteral("not_supported");
  if (error->contains(QLatin1String("cancel"), Qt::CaseInsensitive)) return QStringLiteral("cancelled");
  if (error->contains(QLatin1String("Could not write"))) return QStringLiteral("file_system");
  if (error->contains(QLatin1String("timed out"), Qt::CaseInsensitive) ||
      error->contains(QLatin1String("HTTP"), Qt::CaseInsensitive) ||
      error->contains(QLatin1String("network"), Qt::CaseInsensitive) ||
      error->contains(QLatin1String("host"), Qt::CaseInsensitive) ||
      error->contains(QLatin1String("connection"), Qt::CaseInsensitive))
    return QStringLiteral("network");
  return QStringLiteral("other");
}

ModelsSettingsModel::ModelsSettingsModel(ModelsPageServices services, QObject* parent)
    : QObject(parent), s_(std::move(services)), storage_(s_.asr, s_.llm) {
  // Every parameterless signal of these sources ends in refresh(), so no field-specific
  // connections are needed.
  watch(&s_.settings);
  watch(&s_.appState);
  watch(&s_.asr);
  watch(&s_.llm);
  watch(&s_.coordinator);
  // Engines are watched only when they are QObjects; the dynamic_cast skips any that are not.
  for (const EngineRow& row : EngineRegistry::rows())
    if (auto* engine = dynamic_cast<QObject*>(s_.asr.engine(row.engine))) watch(engine);
  // Tasks appear over time. Both services announce new ones, and each is watched once it exists.
  connect(&s_.asr, &ASRBenchmarkService::downloadTasksChanged, this, &ModelsSettingsModel::watchDownloadTasks);
  connect(&s_.llm, &LLMService::downloadTasksChanged, this,
          &ModelsSettingsModel::watchDownloadTasks);
  watchDownloadTasks();
  // The page presents the coordinator's memory questions. The destructor undoes this only while
  // the page is still the presenter.
  s_.coordinator.setQuestionPresenter(this);
}

ModelsSettingsModel::~ModelsSettingsModel() {
  if (s_.coordinator.questionPresenter() == this) s_.coordinator.setQuestionPresenter(nullptr);
  // The wizard is created without a parent, so nothing else deletes it.
  delete diagnostic_.data();
}

void ModelsSettingsModel::watch(QObject* source) {
  const QMetaObject* meta = source->metaObject();
  // Looks up refresh() by signature, so it must stay a slot with exactly that signature.
  const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("refresh()"));
  for (int i = 0; i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    // Only parameterless signals fit refresh(), and destroyed() is left out. UniqueConnection
    // makes watching a source twice harmless.
    if (method.methodType() == QMetaMethod::Signal && method.parameterCount() == 0 &&
        method.methodSignature() != "destroyed()")
      connect(source, method, this, slot, Qt::UniqueConnection);
  }
}

void ModelsSettingsModel::watchDownloadTasks() {
  QList<ModelDownloadTask*> tasks;
  for (const QString& id : s_.asr.downloadTaskIDs()) tasks << s_.asr.downloadTask(id);
  // Covers every available and archived language model, whether or not the archive is shown.
  for (const auto* list : {&llmAvailableModels(), &llmArchivedModels()})
    for (const LLMModelInfo& m : *list) tasks << s_.llm.downloadTask(m.id);
  for (ModelDownloadTask* task : tasks) {
    // watchedTasks_ stops a task from being connected twice, and ids without a task give null,
    // which is skipped.
    if (!task || watchedTasks_.contains(task)) continue;
    watchedTasks_.insert(task);
    watch(task);
    // A finished download's files show once the cached listings of its folder expire.
    connect(task, &ModelDownloadTask::isDownloadingChanged, this, [this, task] {
      // Only the switch to not-downloading starts the delayed refresh.
      if (!task->isDownloading()) refreshAfterListingsExpire();
    });
  }
  refresh();
}

// Coalesces updates: any number of calls before the zero-delay timer fires yield one changed().
// Example: five watched signals in one handler give a single emit.
void ModelsSettingsModel::refresh() {
  // Many fields change together; the views hear of them once.
  if (refreshQueued_) return;
  refreshQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    refreshQueued_ = false;
    emit changed();
  });
}

// --- mode selection ------------------------------------------------------------------------

AppMode ModelsSettingsModel::currentMode() const {
  // A missing or unreadable stored mode counts as balance.
  return appModeFromRawValue(s_.settings.selectedMode()).value_or(AppMode::balance);
}

bool ModelsSettingsModel::isDevelopMode() const {
  // Unlike currentMode there is no fallback; only a stored develop value counts.
  return appModeFromRawValue(s_.settings.selectedMode()) == AppMode::develop;
}

bool ModelsSettingsModel::usesOwnSpeechEngine() const {
  // Empty means the original engine and apple_v2 the built-in one; anything else is a model the
  // app loads itself.
  const QString engine = s_.settings.selectedASREngine();
  return !engine.isEmpty() && engine != QLatin1String("apple_v2");
}

QVariantList ModelsSettingsModel::modeRows() const {
  QVariantList rows;
  // One entry per kAllAppModes, in that order, so a row's index is what tapMode receives.
  for (AppMode mode : kAllAppModes)
    rows.append(QVariantMap{{QStringLiteral("title"), title(mode)},
                            {QStringLiteral("selected"), currentMode() == mode},
                            {QStringLiteral("loading"), modeTaskRunning_ && pendingMode_ == mode},
                            {QStringLiteral("isDevelop"), mode == AppMode::develop}});
  return rows;
}

void ModelsSettingsModel::tapMode(int index) {
  if (index < 0 || index >= int(kAllAppModes.size())) return;
  const AppMode mode = kAllAppModes[index];
  // Tapping the current mode, or any mode while a mode load runs, does nothing.
  if (currentMode() == mode || modeTaskRunning_) return;
  selectMode(mode);
}

void ModelsSettingsModel::selectMode(AppMode mode) {
  // Develop only records the mode and leaves models and other settings as they are.
  if (mode == AppMode::develop) {
    s_.settings.setSelectedMode(rawValue(AppMode::develop));
    refresh();
    return;
  }
  // A mode with missing files waits for the download alert. pendingMode_ remembers it for
  // confirmModeDownload.
  if (!missingModelsForMode(mode).isEmpty()) {
    pendingMode_ = mode;
    showModeDownloadAlert_ = true;
    refresh();
    return;
  }
  applyMode(mode);
}

void ModelsSettingsModel::applyMode(AppMode mode) {
  // Settings are written before the load starts, so the load and the page read the new choice. The
  // ASR repo is always cleared, and a mode without a language model id keeps the stored one.
  s_.settings.setSelectedMode(rawValue(mode));
  pendingMode_ = mode;
  const ModeDefaults d = modeDefaults(mode);
  s_.settings.setSelectedASREngine(d.asrEngine);
  s_.settings.setSelectedASRModelName(d.asrModelName);
  s_.settings.setSelectedASRModelRepo(QString());
  if (d.llmModelID) s_.settings.setSelectedLLMModelID(*d.llmModelID);
  s_.settings.setUseLLMRefinement(d.useLLMRefinement);
  startModeTask(mode);
}

void ModelsSettingsModel::startModeTask(AppMode mode) {
  // Set before the coroutine starts, so modeRows shows the loading mark and tapMode refuses
  // further taps.
  modeTaskRunning_ = true;
  refresh();
  QPointer<ModelsSettingsModel> self(this);
  // runModeTask calls this only while page is non-null, so self is not checked again.
  runModeTask(self, s_, mode, [self] {
    self->modeTaskRunning_ = false;
    self->pendingMode_.reset();
    self->refresh();
  });
}

void ModelsSettingsModel::confirmModeDownload() {
  showModeDownloadAlert_ = false;
  // With no pending mode, this only closes the alert.
  if (pendingMode_) applyMode(*pendingMode_);
  refresh();
}

void ModelsSettingsModel::cancelModeDownload() {
  showModeDownloadAlert_ = false;
  pendingMode_.reset();
  refresh();
}

bool ModelsSettingsModel::presentMemoryQuestion(std::shared_ptr<const MemoryConfirmation>) {
  // The alert reads the pending question from the coordinator.
  refresh();
  // Always reports the question as presented.
  return true;
}

void ModelsSettingsModel::answerMemoryQuestion(bool unload) {
  // Held while answering: the answer clears the coordinator's copy.
  if (const auto question = s_.coordinator.memoryConfirmation()) {
    if (unload) {
      question->onConfirm();
    } else {
      question->onCancel();
    }
  }
}

// --- storage -------------------------------------------------------------------------------

QVariantMap ModelsSettingsModel::storage() const {
  // Each call walks every folder and builds both deletable lists. As a computed property, it pays
  // that cost on every changed().
  const uint64_t speech = storage_.totalASRStorageBytes(), text = storage_.totalLLMStorageBytes();
  return {{QStringLiteral("speech"), formatByteCount(speech)},
          {QStringLiteral("text"), formatByteCount(text)},
          {QStringLiteral("total"), formatByteCount(speech + text)},
          {QStringLiteral("available"), formatByteCount(availableDiskSpace())},
          {QStringLiteral("canDeleteAllASR"), !storage_.deletableASRModels().isEmpty()},
          {QStringLiteral("canDeleteAllLLM"), !storage_.deletableLLMModels().isEmpty()}};
}

void ModelsSettingsModel::refreshAfterListingsExpire() {
  refresh();
  // Folder listings are cached for a moment; once they expire the rows show what is left.
  QPointer<ModelsSettingsModel> self(this);
  // The QPointer is a parameter, not a capture, so it lives in the coroutine frame after the
  // temporary lambda is gone.
  [](QPointer<ModelsSettingsModel> page) -> QCoro::Task<> {
    // Waits 0.1 s past DirectoryScanCache::ttl so the second refresh reads fresh listings.
    // Example: a ttl of 2 gives a 2.1 s wait.
    co_await sleepFor(Clock::system(), std::chrono::duration<double>(DirectoryScanCache::ttl + 0.1));
    if (page) page->refresh();
  }(self);
}

void ModelsSettingsModel::requestDelete(const QString& modelID) {
  // Only one deletion is pending at a time; a second request replaces the id.
  pendingDeleteModelID_ = modelID;
  showDeleteConfirm_ = true;
  refresh();
}

void ModelsSettingsModel::confirmDelete() {
  showDeleteConfirm_ = false;
  // The deletion runs synchronously here; only the view update waits for the listings to expire.
  storage_.deleteModel(pendingDeleteModelID_);
  refreshAfterListingsExpire();
}

void ModelsSettingsModel::requestDeleteAllASR() {
  // No alert is raised when nothing can be deleted.
  if (storage_.deletableASRModels().isEmpty()) return;
  showDeleteAllASRConfirm_ = true;
  refresh();
}

void ModelsSettingsModel::confirmDeleteAllASR() {
  showDeleteAllASRConfirm_ = false;
  storage_.deleteAllDownloadedASRModels();
  refreshAfterListingsExpire();
}

void ModelsSettingsModel::requestDeleteAllLLM() {
  if (storage_.deletableLLMModels().isEmpty()) return;
  showDeleteAllLLMConfirm_ = true;
  refresh();
}

void ModelsSettingsModel::confirmDeleteAllLLM() {
  showDeleteAllLLMConfirm_ = false;
  storage_.deleteAllDownloadedLLMModels();
  refreshAfterListingsExpire();
}

void ModelsSettingsModel::dismissAlerts() {
  // Closes every confirmation alert at once. The mode alert goes through cancelModeDownload, so
  // the pending mode is dropped as well. The memory question and the wizard are left alone.
  showDeleteConfirm_ = showDeleteAllASRConfirm_ = showDeleteAllLLMConfirm_ = false;
  showASRChangeAlert_ = showPromptEditAlert_ = false;
  if (showModeDownloadAlert_) cancelModeDownload();
  refresh();
}

QVariantMap ModelsSettingsModel::alerts() const {
  const auto question = s_.coordinator.memoryConfirmation();
  // An empty id or apple_v2 is a switch to a built-in engine, which picks the first message.
  const bool toBuiltIn = pendingASRModelID_.isEmpty() || pendingASRModelID_ == QLatin1String("apple_v2");
  return {{QStringLiteral("deleteModel"), showDeleteConfirm_},
          {QStringLiteral("deleteAllASR"), showDeleteAllASRConfirm_},
          {QStringLiteral("deleteAllLLM"), showDeleteAllLLMConfirm_},
          {QStringLiteral("modeDownload"), showModeDownloadAlert_},
          {QStringLiteral("memory"), bool(question)},
          {QStringLiteral("memoryMessage"), question ? question->message : QString()},
          {QStringLiteral("asrChange"), showASRChangeAlert_},
          {QStringLiteral("asrChangeMessage"),
           toBuiltIn ? tr("Switch to the built-in engine? The current model will be unloaded.")
                     : tr("Load the selected model? This may take a moment and use additional memory.")},
          {QStringLiteral("promptEdit"), showPromptEditAlert_},
          {QStringLiteral("diagnostic"), bool(diagnostic_)}};
}

// --- speech models -------------------------------------------------------------------------

void ModelsSettingsModel::setASRSectionExpanded(bool expanded) {
  if (isASRSectionExpanded_ == expanded) return;
  isASRSectionExpanded_ = expanded;
  refresh();
}

QString ModelsSettingsModel::asrError() const {
  // Returns the error of the engine named in settings, or empty when no row or engine matches.
  const EngineRow* row = EngineRegistry::rowForEngineID(s_.settings.selectedASREngine());
  const TranscriptionEngine* engine = row ? s_.asr.engine(row->engine) : nullptr;
  return engine ? engine->error().value_or(QString()) : QString();
}

bool ModelsSettingsModel::originalSelected() const { return s_.settings.selectedASREngine().isEmpty(); }

QVariantList ModelsSettingsModel::speechRows() const {
  QVariantList rows;
  const auto active = s_.asr.activeEngine();
  // Builds one row per catalog entry of every registry row.
  for (const EngineRow& engineRow : EngineRegistry::rows()) {
    const TranscriptionEngine* engine = s_.asr.engine(engineRow.engine);
    for (const SpeechModelEntry& model : engineRow.catalog) {
      const SpeechCatalogFacts facts = speechFacts(model.id);
      const bool cached = s_.asr.isModelDownloaded(model.id);
      const QString prefix = rowLabelPrefix(engineRow.engine);
      // The prefix is added only when the label does not already start with its trimmed form.
      // Example: a bare size label gets the prefix, while an already prefixed label stays as it
      // is.
      const QString label = model.label.startsWith(prefix.trimmed()) ? model.label : prefix + model.label;
      // Models placed by hand that are not there show where their files go.
      if (!engineRow.downloadsFromHub && !cached) {
        // These rows carry only id, label, localOnly and isNew.
        rows.append(QVariantMap{{QStringLiteral("id"), model.id},
                                {QStringLiteral("label"), label},
                                {QStringLiteral("localOnly"), true},
                                {QStringLiteral("isNew"), facts.isNew}});
        continue;
      }
      ModelRowInput input;
      input.isCached = cached;
      // A model counts as loaded only when its engine is the active one and holds this id.
      input.isLoaded = active == engineRow.engine && engine && engine->loadedModelID() == model.id;
      // Loading is shown only for the model this page started, and only while its engine reports
      // loading.
      input.isLoadingToMemory = loadingASRModelID_ == model.id && engine && engine->isLoading();
      input.hasDeleteAction = true;
      const ModelDownloadTask* task = s_.asr.downloadTask(model.id);
      input.hasTask = task != nullptr;
      input.taskDownloading = task && task->isDownloading();
      input.taskError = task ? task->error() : std::nullopt;
      // Computed after isLoaded and isLoadingToMemory, because it reads them.
      input.loadError = speechLoadFailureText(model.id, input);
      QVariantMap row = modelRowMap(model.id, label, input, task,
                               input.isLoadingToMemory && engine ? engine->progress() : 0.0);
      row[QStringLiteral("localOnly")] = false;
      row[QStringLiteral("isNew")] = facts.isNew;
      row[QStringLiteral("isEnergyEfficient")] = facts.isEnergyEfficient;
      row[QStringLiteral("isArchived")] = false;
      row[QStringLiteral("backend")] = QString();
      row[QStringLiteral("tooltip")] = facts.tooltip;
      // Walks the model's folder on each call when the model is cached.
      row[QStringLiteral("diskSize")] = shownSize(storage_.speechModelFolder(model.id), cached, model.sizeHint);
      row[QStringLiteral("activeMemory")] = model.activeMemory;
      // While a load runs, every other row is disabled and the loading row stays enabled.
      row[QStringLiteral("enabled")] = loadingASRModelID_.isEmpty() || input.isLoadingToMemory;
      rows.append(row);
    }
  }
  return rows;
}

void ModelsSettingsModel::askOrSelectASR(const QString& modelID) {
  // With no engine active, nothing would be unloaded, so no confirmation is asked.
  if (!s_.asr.activeEngine()) {
    selectASRModel(modelID);
    return;
  }
  pendingASRModelID_ = modelID;
  showASRChangeAlert_ = true;
  refresh();
}

void ModelsSettingsModel::clickOriginal() {
  if (originalSelected()) return;
  askOrSelectASR(QString());
}

void ModelsSettingsModel::tapSpeechStatus(const QString& modelID) {
  const EngineRow* row = EngineRegistry::rowForModel(modelID);
  // Ignored for unknown ids, while another load runs, or for models not downloaded.
  if (!row || !loadingASRModelID_.isEmpty() || !s_.asr.isModelDownloaded(modelID)) return;
  const TranscriptionEngine* engine = s_.asr.engine(row->engine);
  // Tapping the model already loaded in the active engine does nothing.
  if (s_.asr.activeEngine() == row->engine && engine && engine->loadedModelID() == modelID) return;
  askOrSelectASR(modelID);
}

void ModelsSettingsModel::confirmASRChange() {
  showASRChangeAlert_ = false;
  // The pending id decides; an empty one switches to the original engine.
  selectASRModel(pendingASRModelID_);
  refresh();
}

void ModelsSettingsModel::retryASRLoad() {
  // Uses the stored model name, which selectASRModel sets to the model id.
  const QString name = s_.settings.selectedASRModelName();
  if (!name.isEmpty()) selectASRModel(name);
}

void ModelsSettingsModel::switchToBuiltInEngine(const QString& engineID) {
  s_.asr.unloadQwen();
  s_.asr.unloadCohere();
  s_.asr.unloadQwenCoreML();
  // Only apple_v2 is stored as is; anything else becomes the original engine's empty id.
  s_.settings.setSelectedASREngine(engineID == QLatin1String("apple_v2") ? engineID : QString());
  s_.settings.setSelectedASRModelName(QString());
  s_.settings.setSelectedASRModelRepo(QString());
  // A built-in engine needs no load, so it counts as loaded at once.
  s_.appState.setIsModelLoaded(true);
  s_.appState.setStatusMessage(ready());
  refresh();
}

void ModelsSettingsModel::selectASRModel(const QString& modelID) {
  if (modelID.isEmpty() || modelID == QLatin1String("apple_v2")) {
    switchToBuiltInEngine(modelID);
    return;
  }
  const EngineRow* row = EngineRegistry::rowForModel(modelID);
  if (!row) {
    // Nothing to load: the selection ends as a finished load does.
    s_.appState.setIsModelLoaded(s_.asr.activeEngine().has_value());
    return;
  }
  // Stays false until runASRLoad reports the result.
  s_.appState.setIsModelLoaded(false);
  // This id disables the other rows and marks which row shows progress.
  loadingASRModelID_ = modelID;
  s_.settings.setSelectedASRModelName(modelID);
  s_.settings.setSelectedASRModelRepo(QString());
  s_.settings.setSelectedASREngine(rawValue(row->engine));
  startASRLoad(modelID, row->engine);
}

void ModelsSettingsModel::startASRLoad(const QString& modelID, ASREngine engine) {
  refresh();
  QPointer<ModelsSettingsModel> self(this);
  runASRLoad(self, s_, modelID, engine, [self] {
    // Cleared on finish, which enables every row again.
    self->loadingASRModelID_.clear();
    self->refresh();
  });
}

void ModelsSettingsModel::downloadSpeechModel(const QString& modelID) { s_.asr.downloadModel(modelID); }

void ModelsSettingsModel::cancelSpeechDownload(const QString& modelID) {
  if (ModelDownloadTask* task = s_.asr.downloadTask(modelID)) task->cancel();
}

std::optional<QString> ModelsSettingsModel::speechLoadFailureText(const QString& modelID, const ModelRowInput& row) const {
  const auto failure = s_.appState.speechModelLoadFailure();
  // No text appears for another model's failure, or once this model is loaded or loading, so a new
  // attempt hides the old message.
  if (!failure || failure->modelID != modelID || row.isLoaded || row.isLoadingToMemory) return std::nullopt;
  return tr("Model load failed: %1").arg(failure->reason);
}

void ModelsSettingsModel::retrySpeechDownload(const QString& modelID) {
  if (const auto failure = s_.appState.speechModelLoadFailure(); failure && failure->modelID == modelID) {
    // Downloaded, yet it would not load: its files are damaged and go before the fresh copy.
    if (s_.asr.isModelDownloaded(modelID)) {
      try {
        s_.asr.deleteModel(modelID);
      } catch (const std::exception& e) {
        std::printf("[Parlwise] Could not delete the damaged model: %s\n", e.what());
        std::fflush(stdout);
      }
    }
    // The failure is cleared even when the deletion threw, so the row's error goes before the
    // download starts.
    s_.appState.setSpeechModelLoadFailure(std::nullopt);
  }
  // The retry is logged and the task's error cleared before the new download begins.
  retryDownload(s_.asr.downloadTask(modelID), modelID);
  s_.asr.downloadModel(modelID);
}

// --- text formatting models ----------------------------------------------------------------

void ModelsSettingsModel::setLLMSectionExpanded(bool expanded) {
  if (isLLMSectionExpanded_ == expanded) return;
  isLLMSectionExpanded_ = expanded;
  refresh();
}

bool ModelsSettingsModel::useLLMRefinement() const { return s_.settings.useLLMRefinement(); }

void ModelsSettingsModel::setUseLLMRefinement(bool on) { s_.settings.setUseLLMRefinement(on); }

QString ModelsSettingsModel::llmLoadError() const { return s_.appState.llmLoadError().value_or(QString()); }

bool ModelsSettingsModel::showSystemModelRow() const {
  // The system language model exists only where a platform provider says it is available.
  return s_.systemModel && s_.systemModel->isAvailable();
}

QVariantList ModelsSettingsModel::llmRows() const {
  QList<const LLMModelInfo*> list;
  for (const LLMModelInfo& m : llmAvailableModels()) list << &m;
  // Archived models are listed only when the user default is set. Their ids are still collected,
  // so a listed one gets its badge.
  if (UserDefaultsStore::shared().boolForKey(QStringLiteral("showArchivedLLMModels"), false))
    for (const LLMModelInfo& m : llmArchivedModels()) list << &m;
  QSet<QString> archived;
  for (const LLMModelInfo& m : llmArchivedModels()) archived << m.id;

  QVariantList rows;
  const QString selected = s_.settings.selectedLLMModelID();
  for (const LLMModelInfo* m : list) {
    ModelRowInput input;
    input.isLoaded = s_.llm.loadedModelID() == m->id;
    input.isCached = LLMService::isModelDownloaded(m->id);
    // isLoading() takes no id, so the load is attributed to the selected model.
    input.isLoadingToMemory = s_.llm.isLoading() && selected == m->id;
    input.hasDeleteAction = true;
    const ModelDownloadTask* task = s_.llm.downloadTask(m->id);
    input.hasTask = task != nullptr;
    input.taskDownloading = task && task->isDownloading();
    input.taskError = task ? task->error() : std::nullopt;
    QVariantMap row = modelRowMap(m->id, m->label, input, task, input.isLoadingToMemory ? s_.llm.loadingProgress() : 0.0);
    // The backend is read from the id prefix alone.
    const bool gguf = m->id.startsWith(QLatin1String("llamacpp/"));
    // Stored bytes are read only for cached models; 0 falls back to the catalog text.
    const uint64_t bytes = input.isCached ? LLMService::storedBytes(m->id) : 0;
    row[QStringLiteral("isNew")] = newLLMModelIDs().contains(m->id);
    row[QStringLiteral("isEnergyEfficient")] = false;
    row[QStringLiteral("isArchived")] = archived.contains(m->id);
    row[QStringLiteral("backend")] = gguf ? QStringLiteral("llama.cpp") : QStringLiteral("MLX");
    row[QStringLiteral("backendColor")] = gguf ? QStringLiteral("purple") : QStringLiteral("blue");
    // Translated when shown, under the LLMModelInfo context, with the catalog text as the source
    // string.
    row[QStringLiteral("tooltip")] = QCoreApplication::translate("LLMModelInfo", m->tooltip.toUtf8().constData());
    row[QStringLiteral("diskSize")] = bytes > 0 ? formatByteCount(bytes) : m->diskSize;
    row[QStringLiteral("activeMemory")] = m->activeMemory;
    // While any language model loads, only its row stays enabled.
    row[QStringLiteral("enabled")] = !s_.llm.isLoading() || input.isLoadingToMemory;
    row[QStringLiteral("localOnly")] = false;
    rows.append(row);
  }
  return rows;
}

void ModelsSettingsModel::tapLLMStatus(const QString& modelID) {
  // Ignored unless the model is downloaded, not loaded and no load runs. The coordinator check
  // also covers loads it runs for speech.
  if (!LLMService::isModelDownloaded(modelID) || s_.llm.loadedModelID() == modelID || s_.llm.isLoading()) return;
  if (s_.coordinator.isLoadingAny()) return;
  // Saved before the load starts, so llmRows marks this row as loading.
  s_.settings.setSelectedLLMModelID(modelID);
  // The returned task is not awaited; its outcome reaches the page through llmLoadError.
  runLLMLoad(s_, modelID);
}

void ModelsSettingsModel::retryLLMLoad() {
  const QString id = s_.settings.selectedLLMModelID();
  // Retries the stored selection.
  if (!id.isEmpty()) runLLMLoad(s_, id);
}

void ModelsSettingsModel::downloadLLMModel(const QString& modelID) { s_.llm.downloadModel(modelID); }

void ModelsSettingsModel::cancelLLMDownload(const QString& modelID) {
  if (ModelDownloadTask* task = s_.llm.downloadTask(modelID)) task->cancel();
}

void ModelsSettingsModel::retryLLMDownload(const QString& modelID) {
  retryDownload(s_.llm.downloadTask(modelID), modelID);
  s_.llm.downloadModel(modelID);
}

// --- options, presets, prompt --------------------------------------------------------------

QVariantMap ModelsSettingsModel::options() const {
  const SettingsManager& s = s_.settings;
  // The options section shows when refinement is on or an own speech engine is chosen. The fillers
  // switch is enabled only with refinement.
  return {{QStringLiteral("shown"), s.useLLMRefinement() || usesOwnSpeechEngine()},
          {QStringLiteral("removeFillers"), s.llmRemoveFillers()},
          {QStringLiteral("removeFillersEnabled"), s.useLLMRefinement()},
          {QStringLiteral("keigo"), s.llmConvertToKeigo()},
          {QStringLiteral("translate"), s.llmTranslateToTarget()},
          {QStringLiteral("targetLanguage"), s.llmTargetLanguage()}};
}

QVariantList ModelsSettingsModel::targetLanguageOptions() const {
  // Each entry pairs a code with its name in that language; the table's order is the menu order.
  static const char* const table[][2] = {
      {"en", "English"},         {"ja", "日本語"},           {"zh-Hans", "简体中文"},  {"zh-Hant", "繁體中文"},
      {"ko", "한국어"},          {"es", "Español"},          {"fr", "Français"},       {"de", "Deutsch"},
      {"pt", "Português"},       {"it", "Italiano"},         {"ru", "Русский"},        {"ar", "العربية"},
      {"bg", "Български"},       {"bn", "বাংলা"},            {"ca", "Català"},         {"cs", "Čeština"},
      {"da", "Dansk"},           {"el", "Ελληνικά"},         {"et", "Eesti"},          {"fa", "فارسی"},
      {"fi", "Suomi"},           {"fil", "Filipino"},        {"he", "עברית"},          {"hi", "हिन्दी"},
      {"hr", "Hrvatski"},        {"hu", "Magyar"},           {"id", "Bahasa Indonesia"}, {"lt", "Lietuvių"},
      {"lv", "Latviešu"},        {"mk", "Македонски"},       {"ms", "Bahasa Melayu"},  {"nb", "Norsk Bokmål"},
      {"nl", "Nederlands"},      {"pl", "Polski"},           {"ro", "Română"},         {"sk", "Slovenčina"},
      {"sl", "Slovenščina"},     {"sr", "Српски"},           {"sv", "Svenska"},        {"sw", "Kiswahili"},
      {"ta", "தமிழ்"},           {"th", "ไทย"},              {"tr", "Türkçe"},         {"uk", "Українська"},
      {"ur", "اردو"},            {"vi", "Tiếng Việt"}};
  QVariantList out;
  for (const auto& [code, label] : table)
    out.append(QVariantMap{{QStringLiteral("code"), QString::fromUtf8(code)},
                           {QStringLiteral("label"), QString::fromUtf8(label)}});
  return out;
}

// Unknown option names are ignored.
void ModelsSettingsModel::setOption(const QString& name, const QVariant& value) {
  SettingsManager& s = s_.settings;
  if (name == QLatin1String("removeFillers")) {
    s.setLlmRemoveFillers(value.toBool());
  } else if (name == QLatin1String("keigo")) {
    s.setLlmConvertToKeigo(value.toBool());
  } else if (name == QLatin1String("translate")) {
    s.setLlmTranslateToTarget(value.toBool());
  } else if (name == QLatin1String("targetLanguage")) {
    s.setLlmTargetLanguage(value.toString());
  }
}

bool ModelsSettingsModel::canAddPreset() const { return s_.settings.modelPresets().size() < kMaxPresets; }

QString ModelsSettingsModel::presetLimitCaption() const {
  if (canAddPreset()) return {};
  return tr("Maximum of %1 presets reached.").arg(kMaxPresets);
}

void ModelsSettingsModel::addCurrentSettingsAsPreset() {
  QList<ModelPreset> presets = s_.settings.modelPresets();
  // The name is derived from the count. Example: with two presets, the new one is "Preset 3".
  presets.append(s_.settings.makePresetFromCurrentSettings(tr("Preset ") + QString::number(presets.size() + 1)));
  s_.settings.setModelPresets(presets);
}

void ModelsSettingsModel::requestPromptEdit() {
  showPromptEditAlert_ = true;
  refresh();
}

void ModelsSettingsModel::openPromptEditor() {
  showPromptEditAlert_ = false;
  // The prompt file is installed before opening, so the editor finds it. openFile may be empty,
  // and then nothing opens.
  installUserPromptFile();
  if (s_.openFile) s_.openFile(userPromptFileURL());
  refresh();
}

// --- diagnosis -----------------------------------------------------------------------------

QObject* ModelsSettingsModel::diagnostic() const { return diagnostic_.data(); }

void ModelsSettingsModel::openDiagnostic() {
  // Any open wizard is deleted first, so at most one exists.
  delete diagnostic_.data();
  QPointer<ModelsSettingsModel> self(this);
  diagnostic_ = new ModelDiagnosticModel(
      &s_.llm, s_.systemModel,
      [self](AppMode mode, bool keigo) {
        // The wizard may outlive the page, so the callback checks the page first.
        if (self) self->applyDiagnosis(mode, keigo);
      },
      std::make_unique<ModelDiagnosticService>(), {});
  connect(diagnostic_.data(), &ModelDiagnosticModel::closeRequested, this, &ModelsSettingsModel::closeDiagnostic);
  refresh();
}

void ModelsSettingsModel::closeDiagnostic() {
  // deleteLater, because closeRequested arrives while the wizard's own close() is still on the
  // stack.
  if (diagnostic_) diagnostic_->deleteLater();
  diagnostic_ = nullptr;
  refresh();
}

void ModelsSettingsModel::applyDiagnosis(AppMode mode, bool keigo) {
  // Keigo is written and the wizard closed before selectMode, which may raise the mode download
  // alert.
  s_.settings.setLlmConvertToKeigo(keigo);
  closeDiagnostic();
  // Applies even the selected mode again; a mode task still running is left to finish.
  selectMode(mode);
}

}  // namespace parlwise::ui
