/*
 * Hands audio buffers from any number of producers to the one consumer of a recognition through a
 * mutex-guarded queue and a condition variable, which append(), endAudio() and wake() signal.
 */
#include "platform/speech/SpeechRecognition.h"

namespace parlwise {

void SpeechRecognitionRequest::append(const PcmBuffer& buffer) {
  {
    std::lock_guard guard(mutex_);
    if (ended_) return;
    queue_.push_back(buffer);
  }
  ready_.notify_one();
}

void SpeechRecognitionRequest::endAudio() {
  {
    std::lock_guard guard(mutex_);
    ended_ = true;
  }
  ready_.notify_all();
}

void SpeechRecognitionRequest::wake() {
  { std::lock_guard guard(mutex_); }  // a waiter between its check and its sleep must not miss this
  ready_.notify_all();
}

std::optional<PcmBuffer> SpeechRecognitionRequest::next(const std::function<bool()>& stop) {
  std::unique_lock guard(mutex_);
  ready_.wait(guard, [&] { return !queue_.empty() || ended_ || stop(); });
  // stop() wins over queued audio; after endAudio(), buffers still queued are handed out before
  // nullopt.
  if (stop() || queue_.empty()) return std::nullopt;
  PcmBuffer buffer = std::move(queue_.front());
  queue_.pop_front();
  return buffer;
}

}  // namespace parlwise
