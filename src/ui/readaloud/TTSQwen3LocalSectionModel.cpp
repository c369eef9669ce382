/*
 * Presents the local Qwen3 read-aloud section over the shared service and playback. Nearly every
 * getter derives its value from their state on demand, and the model stores only the text, the
 * voice index and the error line. Service, engine, download-task and playback signals all funnel
 * into the single changed signal. A handler on that signal pushes the last local synthesis into
 * the owned download-controls model. The actions forward to the service or playback, and load and
 * unload run as detached coroutines.
 */
#include "ui/readaloud/TTSQwen3LocalSectionModel.h"

#include <QCoreApplication>

#include "foundation/AppConstants.h"
#include "foundation/KeychainService.h"
#include "foundation/Log.h"
#include "foundation/ModelDownloadTask.h"
#include "foundation/UserDefaultsStore.h"
#include "readaloud/playback/TTSPlayback.h"
#include "tts/GeminiCloudAccess.h"
#include "tts/qwen3/Qwen3TTSModelCache.h"
#include "ui/models/ModelRowPresentation.h"
#include "ui/readaloud/TTSDownloadControlsModel.h"
#include "ui/readaloud/TTSSectionsPresentation.h"

PARLWISE_DEFINE_LOG(lcReadAloudLocal, "TTS/ReadAloud/Local")

namespace parlwise::ui {

namespace {

// Translation context shared by this section's strings.
QString tr(const char* text) { return QCoreApplication::translate("TTSQwen3LocalSection", text); }

// Shown whenever the real size on disk cannot be measured.
const QString kEstimatedDiskSize = QStringLiteral("~2 GB");

// The folders of the talker and codec repositories; none when either cannot be resolved.
std::optional<std::pair<QString, QString>> repositoryFolders() {
  // Resolving either folder may throw; callers then treat the model as not cached and show the
  // estimate.
  try {
    return std::make_pair(
        Qwen3TTSModelCache::localRepoDirectory(qwen3_tts_model_size::repoID(TTSQwen3LocalSectionModel::kModelSize)),
        Qwen3TTSModelCache::localRepoDirectory(QString::fromLatin1(TTSReadAloudService::kCodecRepoID)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Both child models are parented to this object, so Qt deletes them with it.
TTSQwen3LocalSectionModel::TTSQwen3LocalSectionModel(TTSReadAloudService& service, TTSPlayback& playback,
                                                     UserDefaultsStore& defaults, TTSDownloadHelpers helpers,
                                                     QObject* parent)
    : QObject(parent),
      service_(service),
      playback_(playback),
      defaults_(defaults),
      downloads_(new TTSDownloadControlsModel(std::move(helpers), this)),
      cloudAPIKey_(new CloudAPIKeyModel(KeychainService::shared(), QString::fromLatin1(gemini::kAPIKeyAccount), this)) {
  // Restores the text saved by setInputText, or starts empty.
  inputText_ = defaults_.stringForKey(QString::fromLatin1(kLastTextKey)).value_or(QString());
  auto refresh = [this] { emit changed(); };
  // State changes go through serviceStateChanged so that a local failure is copied into the error
  // line before changed is emitted.
  connect(&service_, &TTSReadAloudService::stateChanged, this, &TTSQwen3LocalSectionModel::serviceStateChanged);
  // These service signals need no extra work, so each one only re-emits changed.
  for (auto signal : {&TTSReadAloudService::lastInputTextChanged, &TTSReadAloudService::lastVoiceChanged,
                      &TTSReadAloudService::lastEngineKindChanged, &TTSReadAloudService::localEngineChanged,
                      &TTSReadAloudService::localEngineLoadStateChanged,
                      &TTSReadAloudService::localModelCacheRevisionChanged}) {
    connect(&service_, signal, this, refresh);
  }
  // The service can replace its download task, so the model rebinds its per-task connections each
  // time.
  connect(&service_, &TTSReadAloudService::localModelDownloadTaskChanged, this,
          &TTSQwen3LocalSectionModel::followDownloadTask);
  connect(&playback_, &TTSPlayback::stateChanged, this, refresh);
  connect(&playback_, &TTSPlayback::rateChanged, this, refresh);
  // Export and save failures from the download controls appear in this section's error line.
  connect(downloads_, &TTSDownloadControlsModel::errorOccurred, this,
          [this](const QString& description) { setErrorMessage(description); });
  // Runs on every changed signal. When the last synthesis was not local, an empty URL hides the
  // download controls. No character count is passed, so the duration line omits it. Because
  // setValues skips identical values and emits its own signal, this handler does not loop.
  connect(this, &TTSQwen3LocalSectionModel::changed, this, [this] {
    const bool local = service_.lastEngineKind() == TTSReadAloudService::EngineKind::local;
    downloads_->setValues(local ? service_.lastWAVURL() : QString(), local ? service_.lastAudioDurationSeconds() : 0,
                          std::nullopt, inputText_);
  });
  // Binds any task that already exists and emits changed, which fills the download controls once
  // at construction; that handler is connected just above, so it runs here.
  followDownloadTask();
}

TTSQwen3LocalSectionModel::~TTSQwen3LocalSectionModel() = default;

// Every edit is persisted untrimmed under kLastTextKey.
void TTSQwen3LocalSectionModel::setInputText(const QString& text) {
  if (text == inputText_) return;
  inputText_ = text;
  defaults_.set(QString::fromLatin1(kLastTextKey), text);
  emit changed();
}

// Counts user-perceived characters, so an e plus a combining accent counts as 1, not 2.
QString TTSQwen3LocalSectionModel::charCountText() const {
  return tr("%1 chars").arg(graphemeCount(inputText_));
}

QStringList TTSQwen3LocalSectionModel::voiceLabels() const {
  QStringList labels;
  for (const auto& voice : qwen3Voices()) labels << voice.label;
  return labels;
}

void TTSQwen3LocalSectionModel::setSelectedVoice(int index) {
  // Indexes outside the voice table (0 to 8 for its nine entries) are ignored, which keeps
  // selectedVoice_ a valid index for synthesize and cachedAudioURL.
  if (index < 0 || index >= int(qwen3Voices().size()) || index == selectedVoice_) return;
  selectedVoice_ = index;
  emit changed();
}

// Empty unless the engine's load state is failed.
QString TTSQwen3LocalSectionModel::engineFailureMessage() const {
  const Qwen3TTSEngine::LoadState& state = service_.localEngineLoadState();
  return state.kind == Qwen3TTSEngine::LoadState::Kind::failed ? state.message : QString();
}

bool TTSQwen3LocalSectionModel::isSynthesizing() const {
  // Only a synthesis started with the local engine counts, so a cloud synthesis does not show as
  // busy here.
  return service_.phase() == TTSReadAloudService::Phase::synthesizing &&
         service_.lastEngineKind() == TTSReadAloudService::EngineKind::local;
}

bool TTSQwen3LocalSectionModel::isLoaded() const {
  // A loaded engine of another size does not count as loaded.
  const LocalTTSEngine* engine = service_.localEngine();
  return engine && engine->modelSize() == kModelSize &&
         service_.localEngineLoadState().kind == Qwen3TTSEngine::LoadState::Kind::ready;
}

bool TTSQwen3LocalSectionModel::isCached() const {
  // Checks the disk on each call.
  const auto folders = repositoryFolders();
  return folders && Qwen3TTSModelCache::isDownloaded(folders->first, folders->second);
}

bool TTSQwen3LocalSectionModel::isDownloading() const {
  const ModelDownloadTask* task = service_.localModelDownloadTask();
  return task && task->isDownloading();
}

bool TTSQwen3LocalSectionModel::canSynthesize() const {
  const LocalTTSEngine* engine = service_.localEngine();
  // Needs the same ready engine of the right size as isLoaded, plus non-empty text and no local
  // synthesis already running.
  return service_.localEngineLoadState().kind == Qwen3TTSEngine::LoadState::Kind::ready && engine &&
         engine->modelSize() == kModelSize && !inputText_.isEmpty() && !isSynthesizing();
}

QString TTSQwen3LocalSectionModel::cachedAudioURL() const {
  if (service_.lastEngineKind() != TTSReadAloudService::EngineKind::local) return {};
  // The service stores the trimmed text, so "hello " and "hello" both match a last input of
  // "hello".
  if (service_.lastInputText() != inputText_.trimmed()) return {};
  const std::optional<QString>& voice = service_.lastVoice();
  if (!voice || *voice != qwen3Voices()[size_t(selectedVoice_)].rawValue) return {};
  return service_.lastWAVURL();
}

QString TTSQwen3LocalSectionModel::diskSizeText() const {
  // Measures both repository folders; a model that is not cached, unresolvable folders or a total
  // of 0 bytes all show the estimate.
  if (!isCached()) return kEstimatedDiskSize;
  const auto folders = repositoryFolders();
  if (!folders) return kEstimatedDiskSize;
  const uint64_t bytes = directorySize(folders->first) + directorySize(folders->second);
  return bytes > 0 ? formatByteCount(bytes) : kEstimatedDiskSize;
}

double TTSQwen3LocalSectionModel::loadingProgress() const {
  const Qwen3TTSEngine::LoadState& state = service_.localEngineLoadState();
  // Downloading reports its real fraction, loading a fixed half-way 0.5, ready 1, and every other
  // state 0.
  switch (state.kind) {
    case Qwen3TTSEngine::LoadState::Kind::downloading: return state.fraction;
    case Qwen3TTSEngine::LoadState::Kind::loading: return 0.5;
    case Qwen3TTSEngine::LoadState::Kind::ready: return 1.0;
    default: return 0;
  }
}

bool TTSQwen3LocalSectionModel::isLoadingToMemory() const {
  const auto state = service_.localEngineLoadState().kind;
  // Downloading or loading counts only while the right model is not yet loaded.
  return (state == Qwen3TTSEngine::LoadState::Kind::downloading || state == Qwen3TTSEngine::LoadState::Kind::loading) && !isLoaded();
}

QVariantMap TTSQwen3LocalSectionModel::modelRow() const {
  const ModelDownloadTask* task = service_.localModelDownloadTask();
  // The shared row builder gets this section's flags; the task's error is read only when a task
  // exists.
  ModelRowInput input;
  input.isCached = isCached();
  input.isLoaded = isLoaded();
  input.isLoadingToMemory = isLoadingToMemory();
  input.hasLoadAction = true;
  input.hasTask = task != nullptr;
  input.taskDownloading = task && task->isDownloading();
  if (task) input.taskError = task->error();
  QVariantMap row = modelRowMap(QStringLiteral("qwen3tts"), QStringLiteral("Qwen3-TTS 1.7B · CustomVoice"), input,
                                task, loadingProgress());
  // These keys override what the row builder produced.
  row[QStringLiteral("diskSize")] = diskSizeText();
  row[QStringLiteral("activeMemory")] = QStringLiteral("~4 GB");
  row[QStringLiteral("contextDelete")] = false;  // this row offers no delete
  row[QStringLiteral("enabled")] = modelRowEnabled();
  return row;
}

QVariantMap TTSQwen3LocalSectionModel::playbackControls() const {
  // Reads the cached URL again, so Regenerate appears only while the text and voice still match
  // the last local synthesis.
  const PlaybackControls c = presentPlaybackControls(
      {playback_.state(), isSynthesizing(), canSynthesize(), !cachedAudioURL().isEmpty(), true});
  return {{QStringLiteral("playEnabled"), c.playEnabled},
          {QStringLiteral("middleTitle"), c.middleTitle},
          {QStringLiteral("middleEnabled"), c.middleEnabled},
          {QStringLiteral("stopEnabled"), c.stopEnabled},
          {QStringLiteral("synthesizeTitle"), c.synthesizeTitle},
          {QStringLiteral("synthesizeSymbol"), c.synthesizeSymbol},
          {QStringLiteral("synthesizeShowsSpinner"), c.synthesizeShowsSpinner},
          {QStringLiteral("synthesizeEnabled"), c.synthesizeEnabled}};
}

QStringList TTSQwen3LocalSectionModel::speedLabels() const {
  QStringList labels;
  for (const auto& choice : speedChoices()) labels << choice.label;
  return labels;
}

// Returns -1 when the playback rate is not one of the table's rates.
int TTSQwen3LocalSectionModel::speedIndex() const { return speedChoiceIndex(playback_.rate()); }

// Emits nothing itself; the playback's rateChanged signal triggers changed. Out-of-range indexes
// are ignored.
void TTSQwen3LocalSectionModel::setSpeedIndex(int index) {
  if (index < 0 || index >= int(speedChoices().size())) return;
  playback_.setRate(speedChoices()[size_t(index)].rate);
}

QObject* TTSQwen3LocalSectionModel::downloads() const { return downloads_; }

void TTSQwen3LocalSectionModel::appear() {
  // Records this section's model size in the defaults each time it appears.
  defaults_.set(QString::fromLatin1(kModelSizeKey), qwen3_tts_model_size::rawValue(kModelSize));
  const LocalTTSEngine* engine = service_.localEngine();
  // An engine of another size is unloaded unless a local synthesis is running. The unload is
  // detached and takes the service as a parameter rather than a capture, so nothing lives only in
  // the lambda object.
  if (engine && engine->modelSize() != kModelSize && !isSynthesizing()) {
    auto unload = [](TTSReadAloudService& service) -> QCoro::Task<> {
      auto unloading = service.unloadLocalEngine();
      co_await std::move(unloading);
    };
    unload(service_);
  }
  // Refreshes the error line and all derived values for the newly shown section.
  serviceStateChanged();
}

void TTSQwen3LocalSectionModel::synthesize() {
  setErrorMessage(std::nullopt);
  TTSRequest request;
  request.text = inputText_;  // the service trims it
  // The language is fixed; only the voice comes from the user's choice.
  request.language = QStringLiteral("ja");
  request.voice = qwen3Voices()[size_t(selectedVoice_)].rawValue;
  // A failure comes back through stateChanged, which sets the error line in serviceStateChanged.
  service_.speak(request, TTSReadAloudService::EngineKind::local);
}

void TTSQwen3LocalSectionModel::cancelSynthesis() { service_.stop(); }

void TTSQwen3LocalSectionModel::synthesizeOrCancel() {
  if (isSynthesizing()) {
    cancelSynthesis();
  } else if (canSynthesize() && playback_.state() == TTSPlayback::State::idle) {
    synthesize();
  }
}

void TTSQwen3LocalSectionModel::downloadModel() {
  setErrorMessage(std::nullopt);
  // When the service reports a new task, followDownloadTask binds its progress and error signals.
  service_.downloadLocalModel(kModelSize);
}

void TTSQwen3LocalSectionModel::cancelDownload() {
  // Does nothing when no download task exists.
  if (ModelDownloadTask* task = service_.localModelDownloadTask()) task->cancel();
}

void TTSQwen3LocalSectionModel::loadModel() {
  setErrorMessage(std::nullopt);
  // Detached coroutine. The QPointer lets a failure that arrives after this model is destroyed be
  // logged without touching it.
  auto load = [](QPointer<TTSQwen3LocalSectionModel> self, TTSReadAloudService& service) -> QCoro::Task<> {
    try {
      auto preparing = service.prepareLocalEngine(kModelSize);
      co_await std::move(preparing);
    } catch (const std::exception& error) {
      const QString description = QString::fromUtf8(error.what());
      qCCritical(lcReadAloudLocal).noquote() << "[TTS/Qwen3 UI] load failed:" << description;
      if (self) self->setErrorMessage(description);
    }
  };
  load(this, service_);
}

void TTSQwen3LocalSectionModel::tapStatusIcon() {
  // Loads only a cached model that is not yet loaded, with no download, load or local synthesis
  // under way; in every other case a tap does nothing.
  if (!isCached() || isLoaded()) return;
  const auto state = service_.localEngineLoadState().kind;
  if (state == Qwen3TTSEngine::LoadState::Kind::downloading || state == Qwen3TTSEngine::LoadState::Kind::loading) return;
  if (isDownloading() || isSynthesizing()) return;
  loadModel();
}

void TTSQwen3LocalSectionModel::playCached() {
  const QString url = cachedAudioURL();
  if (!url.isEmpty()) playback_.play(url);
}

void TTSQwen3LocalSectionModel::pauseOrResume() {
  // Does nothing while playback is idle.
  if (playback_.state() == TTSPlayback::State::playing) {
    playback_.pause();
  } else if (playback_.state() == TTSPlayback::State::paused) {
    playback_.resume();
  }
}

void TTSQwen3LocalSectionModel::stopPlayback() { playback_.stop(); }

void TTSQwen3LocalSectionModel::serviceStateChanged() {
  // Only a failure of the local engine replaces the error line; otherwise the current message
  // stays.
  if (service_.phase() == TTSReadAloudService::Phase::failed &&
      service_.lastEngineKind() == TTSReadAloudService::EngineKind::local) {
    errorMessage_ = service_.failureMessage();
  }
  // Emits even when the message is unchanged, because other derived values may have moved.
  emit changed();
}

void TTSQwen3LocalSectionModel::followDownloadTask() {
  // Drops the previous task's connections first so a replaced task no longer drives this model;
  // disconnecting a connection that was never made does nothing.
  for (auto& connection : taskConnections_) disconnect(connection);
  // The QPointer becomes null if the task object is destroyed.
  followedTask_ = service_.localModelDownloadTask();
  if (followedTask_) {
    auto refresh = [this] { emit changed(); };
    taskConnections_[0] = connect(followedTask_, &ModelDownloadTask::isDownloadingChanged, this, refresh);
    taskConnections_[1] = connect(followedTask_, &ModelDownloadTask::progressChanged, this, refresh);
    taskConnections_[2] = connect(followedTask_, &ModelDownloadTask::errorChanged, this, refresh);
    taskConnections_[3] = connect(followedTask_, &ModelDownloadTask::downloadSpeedChanged, this, refresh);
  }
  emit changed();
}

void TTSQwen3LocalSectionModel::setErrorMessage(std::optional<QString> message) {
  // nullopt clears the error line; an identical message emits nothing.
  if (message == errorMessage_) return;
  errorMessage_ = std::move(message);
  emit changed();
}

}  // namespace parlwise::ui
