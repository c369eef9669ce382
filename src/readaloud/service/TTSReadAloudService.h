#pragma once
// The one place where a text becomes speech for the user: it stops what is being read, routes
// the request to the local engine or one of the cloud routes, plays the result and publishes
// its state, the last input and the last result. It also owns the local engine and its model
// download. Main thread only.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <map>
#include <memory>
#include <optional>

#include "foundation/ModelDownloadTask.h"
#include "foundation/async/Cancellation.h"
#include "foundation/async/Clock.h"
#include "readaloud/service/ReadAloudEngines.h"

namespace parlwise {

class TTSPlayback;
class UserDefaultsStore;

class TTSReadAloudService : public QObject {
  Q_OBJECT
  Q_PROPERTY(Phase phase READ phase NOTIFY stateChanged)
  Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY stateChanged)
  Q_PROPERTY(QString lastInputText READ lastInputText NOTIFY lastInputTextChanged)
  Q_PROPERTY(QVariant lastVoice READ lastVoiceValue NOTIFY lastVoiceChanged)
  Q_PROPERTY(EngineKind lastEngineKind READ lastEngineKind NOTIFY lastEngineKindChanged)
  Q_PROPERTY(QObject* localEngine READ localEngineObject NOTIFY localEngineChanged)
  // The local engine's load state for the views: its case as a number in declaration order
  // (idle, downloading, loading, failed, ready), the fraction and the message.
  Q_PROPERTY(int localEngineLoadCase READ localEngineLoadCase NOTIFY localEngineLoadStateChanged)
  Q_PROPERTY(double localEngineLoadFraction READ localEngineLoadFraction NOTIFY localEngineLoadStateChanged)
  Q_PROPERTY(QString localEngineLoadMessage READ localEngineLoadMessage NOTIFY localEngineLoadStateChanged)
  Q_PROPERTY(ModelDownloadTask* localModelDownloadTask READ localModelDownloadTask NOTIFY localModelDownloadTaskChanged)
  Q_PROPERTY(int localModelCacheRevision READ localModelCacheRevision NOTIFY localModelCacheRevisionChanged)
  Q_PROPERTY(QString lastDebugReport READ lastDebugReportValue NOTIFY lastDebugReportChanged)

 public:
  enum class Phase { idle, synthesizing, ready, failed };
  Q_ENUM(Phase)
  struct State {
    Phase phase = Phase::idle;
    QString message;  // failed only
    bool operator==(const State&) const = default;
    static State failed(QString message) { return {Phase::failed, std::move(message)}; }
  };

  enum class EngineKind { cloud, local };
  Q_ENUM(EngineKind)
  static QString rawValue(EngineKind kind);
  static std::optional<EngineKind> engineKindFromRawValue(const QString& raw);

  // The shared instance over the real engines, the shared playback and settings.
  static TTSReadAloudService& shared();

  TTSReadAloudService(ReadAloudEngines engines, TTSPlayback& playback, UserDefaultsStore& defaults,
                      Clock& clock = Clock::system(), QObject* parent = nullptr);
  ~TTSReadAloudService() override;

  const State& state() const { return _state; }
  Phase phase() const { return _state.phase; }
  QString failureMessage() const { return _state.message; }
  const QString& lastInputText() const { return _lastInputText; }
  const std::optional<QString>& lastVoice() const { return _lastVoice; }
  QVariant lastVoiceValue() const { return _lastVoice ? QVariant(*_lastVoice) : QVariant(); }
  EngineKind lastEngineKind() const { return _lastEngineKind; }
  LocalTTSEngine* localEngine() const { return _localEngine.get(); }
  QObject* localEngineObject() const { return _localEngine.get(); }
  const Qwen3TTSEngine::LoadState& localEngineLoadState() const { return _localEngineLoadState; }
  int localEngineLoadCase() const { return static_cast<int>(_localEngineLoadState.kind); }
  double localEngineLoadFraction() const { return _localEngineLoadState.fraction; }
  QString localEngineLoadMessage() const { return _localEngineLoadState.message; }
  ModelDownloadTask* localModelDownloadTask() const { return _localModelDownloadTask; }
  int localModelCacheRevision() const { return _localModelCacheRevision; }
  const std::optional<QString>& lastDebugReport() const { return _lastDebugReport; }
  QString lastDebugReportValue() const { return _lastDebugReport.value_or(QString()); }
  // Plain fields: the last successful run's WAV (empty while a run synthesizes) and length.
  const QString& lastWAVURL() const { return _lastWAVURL; }
  double lastAudioDurationSeconds() const { return _lastAudioDurationSeconds; }
  int lastInputCharCount() const { return _lastInputCharCount; }

  // Stops the current run and starts a new one; returns at once.
  void speak(const TTSRequest& request, EngineKind engineKind);
  // Ends the current run; safe in every state.
  Q_INVOKABLE void stop();
  // While this answers true (a dictation records), a finished run does not start playing.
  void setPlaybackHold(std::function<bool()> holding) { playbackHold_ = std::move(holding); }

  // Makes a loaded engine of this size current; throws what the engine's prepare throws.
  QCoro::Task<> prepareLocalEngine(Qwen3TTSModelSize size);
  QCoro::Task<> unloadLocalEngine();
  // Starts the download of the size's model and the codec repository; returns at once.
  void downloadLocalModel(Qwen3TTSModelSize size);

  // The local folder of a model repository; throws when it cannot be made.
  QString localRepoDirectory(const QString& repoID) const { return engines_.localRepoDirectory(repoID); }

  // The cloud request with the director's note for this playback rate.
  static TTSRequest pacedRequest(const TTSRequest& request, float playbackRate);
  // The live route's prebuffer for this playback rate.
  static double livePrebufferSeconds(float playbackRate);

  static constexpr int kTargetChunkSize = 160;
  static constexpr int kMaxChunkSize = 240;
  static constexpr int kStreamingParallelism = 3;
  static constexpr const char* kCodecRepoID = "Qwen/Qwen3-TTS-Tokenizer-12Hz";

 signals:
  void stateChanged();
  void lastInputTextChanged();
  void lastVoiceChanged();
  void lastEngineKindChanged();
  void localEngineChanged();
  void localEngineLoadStateChanged();
  void localModelDownloadTaskChanged();
  void localModelCacheRevisionChanged();
  void lastDebugReportChanged();

 private:
  struct RouteOutcome;
  struct StreamRecord;

  QCoro::Task<> run(TTSRequest request, EngineKind kind, QUuid runID, CancellationToken cancel);
  // None when the engine was not ready; the run has then failed.
  // The routes hand the run's cancellation to their engine.
  QCoro::Task<std::optional<RouteOutcome>> localRoute(TTSRequest request, QUuid runID, CancellationToken cancel);
  QCoro::Task<RouteOutcome> cloudRoute(TTSRequest request, QUuid runID, CancellationToken cancel);
  QCoro::Task<TTSResult> batchParallelStreamingRoute(TTSRequest paced, int chunkCount, QString voice, QString model,
                                                     QUuid runID, Clock::TimePoint startedAt, CancellationToken cancel);
  QCoro::Task<TTSResult> liveRoute(TTSRequest request, QString voice, QUuid runID, Clock::TimePoint startedAt,
                                   CancellationToken cancel);
  void handleFirstAudio(const QUuid& runID, int sampleRate, double prebufferSeconds, StreamRecord& record,
                        Clock::TimePoint startedAt, bool live);
  QCoro::Task<> downloadLocalModelRun(Qwen3TTSModelSize size, QPointer<ModelDownloadTask> task,
                                      CancellationToken cancel);

  bool isActiveRun(const QUuid& runID) const;
  bool playbackHeld() const;
  void finishRun(const QUuid& runID);
  void failRun(const QUuid& runID, const QString& message);
  void writeDebugReport(const TTSResult& result, const QString& route, const std::map<QString, QString>& extras,
                        Clock::TimePoint startedAt);
  void bindLocalEngineState(LocalTTSEngine* engine);
  void setState(State state);
  void setLocalEngineLoadState(const Qwen3TTSEngine::LoadState& state);
  void bumpCacheRevision();

  ReadAloudEngines engines_;
  UserDefaultsStore& defaults_;
  Clock& clock_;

  State _state;
  QString _lastInputText;
  std::optional<QString> _lastVoice;
  EngineKind _lastEngineKind = EngineKind::cloud;
  // Deleted from the event loop: a replaced engine may still be inside its own call.
  struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
  };
  std::unique_ptr<LocalTTSEngine, DeleteLater> _localEngine;
  Qwen3TTSEngine::LoadState _localEngineLoadState;
  QPointer<ModelDownloadTask> _localModelDownloadTask;
  int _localModelCacheRevision = 0;
  QMetaObject::Connection _localEngineStateCancellable;
  std::optional<CancellationToken> _activeTask;
  std::optional<QUuid> _activeRunID;
  // The run whose stream or file the playback was last given.
  std::optional<QUuid> _playbackOwnerRunID;
  std::function<bool()> playbackHold_;
  TTSPlayback& _playback;
  QString _lastWAVURL;
  double _lastAudioDurationSeconds = 0;
  int _lastInputCharCount = 0;
  std::optional<QString> _lastDebugReport;
};

}  // namespace parlwise
