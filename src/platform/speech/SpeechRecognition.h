#pragma once
// The speech recogniser layer: a request that audio is appended to from any thread, a
// recogniser per locale that runs a task over the request, and results delivered on the
// task's own thread.
#include <QFuture>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/PcmBuffer.h"

namespace parlwise {

// A prepared custom language model (see CustomLanguageModelData.h): the folder it lives in.
struct SpeechLanguageModelConfiguration {
  QString languageModel;
  bool operator==(const SpeechLanguageModelConfiguration&) const = default;
};

class SpeechRecognitionRequest {
 public:
  bool shouldReportPartialResults = true;
  bool requiresOnDeviceRecognition = false;
  std::optional<SpeechLanguageModelConfiguration> customizedLanguageModel;
  // Where set, asked with the whole recording (16 kHz mono) before the final result; a
  // recording it finds no speech in ends with an empty final result, whatever the partial
  // hypotheses were (a start sound, a click or noise is no dictation). Task thread.
  std::function<bool(const std::vector<float>& samples)> speechGate;

  // Any thread; buffers in any format. Audio appended after endAudio() is ignored.
  void append(const PcmBuffer& buffer);
  void endAudio();

  // Consumer side: waits for the next buffer; nullopt once the audio has ended and
  // everything was taken, or when `stop` returns true after a wake-up.
  std::optional<PcmBuffer> next(const std::function<bool()>& stop);
  void wake();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PcmBuffer> queue_;
  bool ended_ = false;
};

struct SpeechRecognitionResult {
  std::string text;
  bool isFinal = false;
};

class SpeechRecognitionTask {
 public:
  enum class State { running, finishing, canceling, completed };
  virtual ~SpeechRecognitionTask() = default;
  virtual State state() const = 0;
  // Ends the recognition; no result is delivered after it returns.
  virtual void cancel() = 0;
  // Finishes when the task has completed (after its last result).
  virtual QFuture<void> completion() const = 0;
};

// Result or error (or both absent), called on the task's thread.
using SpeechResultHandler =
    std::function<void(const std::optional<SpeechRecognitionResult>&, const std::optional<std::string>& error)>;

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual QString localeIdentifier() const = 0;
  virtual bool isAvailable() const = 0;
  virtual bool supportsOnDeviceRecognition() const = 0;
  // Whether a request's hypothesis can start over mid-speech, dropping the text before. A
  // recogniser that only revises its one hypothesis says no: a shorter result is then a
  // revision, never a restart to join onto earlier text.
  virtual bool restartsHypotheses() const { return true; }
  virtual std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                                 SpeechResultHandler handler) = 0;
};

// Makes the recogniser for a locale identifier; null when the locale has no model.
using SpeechRecognizerFactory = std::function<std::shared_ptr<SpeechRecognizer>(const QString& locale)>;

}  // namespace parlwise
