#pragma once
// One dictation at a time through the streaming analyser of the recogniser layer: captured
// audio is converted to the analyser's format and streamed in; final text is kept apart
// from the still-changing text of the current phrase. Every late step carries its session
// identifier and does nothing once a newer recognition has replaced it.
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/AppleSpeechService.h"
#include "audio/BluetoothAudioCapture.h"
#include "foundation/async/Clock.h"
#include "foundation/async/Lifetime.h"
#include "platform/capture/AudioEngine.h"
#include "platform/speech/SpeechRecognition.h"

namespace parlwise {

// Installing a language's assets: on Linux they come as a Debian package.
class SpeechAssetError : public std::exception {
 public:
  explicit SpeechAssetError(QString description) : description_(std::move(description)), what_(description_.toStdString()) {}
  QString description() const { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString description_;
  std::string what_;
};

class AppleSpeechAnalyzerService : public QObject {
  Q_OBJECT
 public:
  explicit AppleSpeechAnalyzerService(Clock& clock = Clock::system(), SpeechRecognizerFactory recognizers = {},
                                      QObject* parent = nullptr);
  ~AppleSpeechAnalyzerService() override;

  static const QSet<QString>& supportedLanguages();
  // The recogniser layer provides the analyser on every Linux system; the shell passes this
  // to setSpeechAnalyzerAvailable() at start-up.
  static constexpr bool isAvailableOnThisSystem() { return true; }
  static QCoro::Task<bool> isModelInstalled(QString language);
  QCoro::Task<void> downloadModel(QString language);

  void prewarm();
  // Throws AppleSpeechError, BluetoothAudioCaptureError, AudioEngineError, or
  // CancellationError when the dictation ended (or a newer start began) while it waited.
  QCoro::Task<void> startRecording(QString language);
  QCoro::Task<QString> stopRecording();

  // Set by the owner before a start. Partial results arrive on the recogniser's thread.
  std::function<void(const QString&)> onPartialResult;
  std::function<void()> onAudioConfigurationChanged;
  std::function<void()> onFirstPartialTimeout;
  // Asked whether a dictation's audio held speech before its final result (see the request).
  std::function<bool(const std::vector<float>&)> speechGate;

  void discardPrewarmedEngine() {
    prewarmedEngine_.reset();
    prewarmedInputDeviceID_.clear();
  }
  bool hasPrewarmedEngine() const { return prewarmedEngine_ != nullptr; }
  bool isRunning() const;
  static constexpr double firstPartialTimeoutSeconds = 15.0;
  static constexpr double finalizeTimeoutSeconds = 2.0;

 private:
  struct Session;
  std::pair<std::unique_ptr<AudioEngine>, bool> takeAudioEngine();
  std::optional<AudioFormat> analyzerFormat(SpeechRecognizer& transcriber);
  void startEnginePath(AudioEngine& engine, AudioFormat format, std::shared_ptr<SpeechRecognitionRequest> input);
  void startBluetoothPath(AudioFormat format, std::shared_ptr<SpeechRecognitionRequest> input);
  SpeechResultHandler resultHandler(QUuid sessionID, std::shared_ptr<std::atomic<bool>> cancelled);
  void watchdogFired(QUuid sessionID);
  void abortRecognition(QUuid sessionID);
  void teardown(std::optional<QUuid> sessionID, bool force);
  bool isCurrentSession(const QUuid& id) const;  // lock held
  void abandonIfReplaced(const QUuid& sessionID);

  Clock& clock_;
  SpeechRecognizerFactory recognizers_;
  std::shared_ptr<SpeechRecognitionTask> analyzer_;
  std::shared_ptr<SpeechRecognizer> transcriber_;
  std::shared_ptr<SpeechRecognitionRequest> inputContinuation_;
  std::shared_ptr<std::atomic<bool>> resultTaskCancelled_;
  std::optional<QUuid> currentSessionID_;
  // A start during a stop's finalize wait leaves the stopping session what it had heard.
  std::optional<std::pair<QUuid, QString>> handedOver_;
  std::unique_ptr<AudioEngine> audioEngine_;
  std::unique_ptr<BluetoothAudioCapture> bluetoothCapture_;
  QMetaObject::Connection configChangeObserver_;
  QString committedText_;
  QString volatileText_;
  bool isFinal_ = false;
  bool firstPartialReceived_ = false;
  mutable std::mutex lock_;
  TimerHandle firstPartialTimeoutTask_;
  std::unique_ptr<AudioEngine> prewarmedEngine_;
  QByteArray prewarmedInputDeviceID_;
  std::optional<AudioFormat> cachedAnalyzerFormat_;
  // The start that is still awaiting; a stop or a newer start abandons it.
  std::optional<QUuid> pendingStartID_;
  bool pendingStartAbandoned_ = false;
  // Ends the waits of a stop still running when the service is destroyed.
  Lifetime lifetime_;
};

}  // namespace parlwise
