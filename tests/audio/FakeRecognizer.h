/*
 * Supplies a speech recogniser that hands out results only when the test calls for them.
 * ScriptedRecognizer keeps every task it creates in tasks, and last() returns the newest one. The
 * test calls partial() or final() on that task, which invoke the stored handler with no error. A
 * ScriptedTask's completion future is already finished when it is built, and cancel() only marks
 * it cancelled and completed. factoryFor turns one recogniser into a factory that returns it for
 * any locale.
 */
#pragma once
// A recogniser whose results the test hands out, for the timing rules that real speech
// cannot pin down (a final result that never comes, a result at an exact moment).
#include <QPromise>

#include "platform/speech/SpeechRecognition.h"

namespace parlwise::test {

class ScriptedTask final : public SpeechRecognitionTask {
 public:
  ScriptedTask(std::shared_ptr<SpeechRecognitionRequest> request, SpeechResultHandler handler)
      : request(std::move(request)), handler(std::move(handler)) {
    // Starting and finishing the promise at once means waiting on completion() never blocks,
    // whatever state() reports.
    promise_.start();
    promise_.finish();
  }
  State state() const override { return state_; }
  void cancel() override {
    cancelled = true;
    state_ = State::completed;
  }
  QFuture<void> completion() const override { return future_; }

  void partial(const std::string& text) { handler(SpeechRecognitionResult{text, false}, std::nullopt); }
  void final(const std::string& text) { handler(SpeechRecognitionResult{text, true}, std::nullopt); }

  std::shared_ptr<SpeechRecognitionRequest> request;
  SpeechResultHandler handler;
  bool cancelled = false;

 private:
  State state_ = State::running;
  QPromise<void> promise_;
  QFuture<void> future_ = promise_.future();
};

class ScriptedRecognizer final : public SpeechRecognizer {
 public:
  QString localeIdentifier() const override { return "en-US"; }
  bool isAvailable() const override { return true; }
  bool supportsOnDeviceRecognition() const override { return true; }
  std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                         SpeechResultHandler handler) override {
    tasks.push_back(std::make_shared<ScriptedTask>(std::move(request), std::move(handler)));
    return tasks.back();
  }
  std::shared_ptr<ScriptedTask> last() const { return tasks.empty() ? nullptr : tasks.back(); }
  std::vector<std::shared_ptr<ScriptedTask>> tasks;
};

inline SpeechRecognizerFactory factoryFor(std::shared_ptr<ScriptedRecognizer> recognizer) {
  return [recognizer](const QString&) -> std::shared_ptr<SpeechRecognizer> { return recognizer; };
}

}  // namespace parlwise::test
