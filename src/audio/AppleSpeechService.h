#pragma once
// Dictation through the platform's classic recogniser: own capture (input tap or the
// Bluetooth path) with partial results, or recognition of buffers the caller appends (the
// live preview). The transcript survives recogniser restarts as committed segments.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "audio/BluetoothAudioCapture.h"
#include "audio/SegmentTranscript.h"
#include "foundation/async/Clock.h"
#include "foundation/async/Lifetime.h"
#include "platform/capture/AudioEngine.h"
#include "platform/speech/SpeechRecognition.h"

namespace parlwise {

class AppleSpeechError : public std::exception {
 public:
  enum class Code { recognizerUnavailable };
  explicit AppleSpeechError(Code code = Code::recognizerUnavailable) : code_(code) {}
  Code code() const { return code_; }
  QString description() const { return QString::fromUtf8(what()); }
  const char* what() const noexcept override { return "Speech recognizer is not available for this language."; }

 private:
  Code code_;
};

enum class SpeechRecognizerAuthorizationStatus { notDetermined, denied, restricted, authorized };

class AppleSpeechService : public QObject {
  Q_OBJECT
 public:
  explicit AppleSpeechService(Clock& clock = Clock::system(), SpeechRecognizerFactory recognizers = {},
                              QObject* parent = nullptr);
  ~AppleSpeechService() override;

  void prewarm();
  // Throws AppleSpeechError, BluetoothAudioCaptureError or AudioEngineError.
  void startRecording(const QString& language, bool onDevice,
                      std::optional<SpeechLanguageModelConfiguration> customLanguageModel);
  QCoro::Task<QString> stopRecording();
  void startExternalBufferRecognition(const QString& language, bool onDevice);
  QCoro::Task<QString> stopExternalBufferRecognition();
  void tearDown();
  // The caller holds lock().
  void resetTranscript() { transcript_.reset(); }
  std::mutex& lock() { return lock_; }
  static QCoro::Task<SpeechRecognizerAuthorizationStatus> requestAuthorization();

  // Readable from any thread: the feeder of the external-buffer mode appends to it.
  std::shared_ptr<SpeechRecognitionRequest> recognitionRequest() const;

  void setOnPartialResult(std::function<void(const QString&)> fn) { onPartialResult_ = std::move(fn); }
  // Asked whether a dictation's audio held speech before its final result (see the request).
  void setSpeechGate(std::function<bool(const std::vector<float>&)> gate) { speechGate_ = std::move(gate); }
  void clearCachedRecognizer() { cachedRecognizer_.reset(); }
  bool hasPrewarmedEngine() const { return prewarmedEngine_ != nullptr; }
  void clearPrewarmedEngine() { prewarmedEngine_.reset(); }
  bool isRecognizing() const { return recognitionTask_ != nullptr; }

 private:
  std::shared_ptr<SpeechRecognizer> chooseRecognizer(const QString& language);
  SpeechResultHandler resultHandler();
  void handleRecognitionResult(std::optional<QString> text, bool isFinal, std::optional<QString> error);
  void setRequest(std::shared_ptr<SpeechRecognitionRequest> request);
  void handOverStoppingTranscript();

  Clock& clock_;
  SpeechRecognizerFactory recognizers_;
  std::unique_ptr<AudioEngine> audioEngine_;
  std::unique_ptr<BluetoothAudioCapture> bluetoothCapture_;
  mutable std::mutex requestLock_;  // guards the reference, read by feeders on audio threads
  std::shared_ptr<SpeechRecognitionRequest> recognitionRequest_;
  std::shared_ptr<SpeechRecognitionTask> recognitionTask_;
  uint64_t recognitionGeneration_ = 0;  // changes with every start
  // A start during a stop's final wait leaves the stopping recording what it had heard.
  std::optional<uint64_t> stoppingGeneration_;
  std::optional<std::pair<uint64_t, QString>> handedOver_;
  std::mutex lock_;
  SegmentTranscript transcript_;
  std::function<void(const QString&)> onPartialResult_;
  std::function<bool(const std::vector<float>&)> speechGate_;
  std::optional<std::pair<QString, std::shared_ptr<SpeechRecognizer>>> cachedRecognizer_;
  std::unique_ptr<AudioEngine> prewarmedEngine_;
  // Ends the waits of a stop still running when the service is destroyed.
  Lifetime lifetime_;
};

}  // namespace parlwise
