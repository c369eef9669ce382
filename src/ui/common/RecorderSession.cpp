/*
 * Holds at most one recorder made by the factory and forwards its label changes. The recorder's
 * result reaches the completion given to open() at most once; close() or another open() drops that
 * completion unrun.
 */
#include "ui/common/RecorderSession.h"

#include "app/hotkeys/HotkeyRecorder.h"

namespace parlwise::ui {

RecorderSession::RecorderSession(Factory factory, QObject* parent) : QObject(parent), factory_(std::move(factory)) {}

RecorderSession::~RecorderSession() {
  if (recorder_) recorder_->tearDown();
}

void RecorderSession::open(Completion onComplete) {
  close();
  if (!factory_) return;
  recorder_ = factory_();
  if (!recorder_) return;
  onComplete_ = std::move(onComplete);
  connect(recorder_.get(), &HotkeyRecorder::labelChanged, this, &RecorderSession::labelChanged);
  recorder_->onComplete = [this](std::optional<HotkeyConfig> config) { finish(std::move(config)); };
  emit activeChanged();
  emit labelChanged();
}

bool RecorderSession::close() {
  if (!recorder_) return false;
  recorder_->tearDown();
  recorder_.reset();
  onComplete_ = nullptr;
  emit activeChanged();
  return true;
}

QString RecorderSession::label() const { return recorder_ ? recorder_->label() : QString(); }

void RecorderSession::finish(std::optional<HotkeyConfig> config) {
  // Called from inside the recorder: it is released on the next turn, not here.
  Completion done = std::move(onComplete_);
  onComplete_ = nullptr;
  // Disconnecting first stops the recorder's later label signals from reaching this session while
  // its deletion waits.
  recorder_->disconnect(this);
  recorder_.release()->deleteLater();
  emit activeChanged();
  // The completion runs last, once the session is already inactive, so it may open a new recorder.
  if (done) done(std::move(config));
}

}  // namespace parlwise::ui
