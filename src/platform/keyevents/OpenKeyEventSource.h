#pragma once
#include <memory>

#include "platform/keyevents/KeyEvent.h"

namespace parlwise::keyevents {

// The X display when there is one, else the keyboards under /dev/input; when neither can be
// read, a source that delivers nothing and says why.
std::unique_ptr<KeyEventSource> openKeyEventSource();

class UnavailableKeyEventSource final : public KeyEventSource {
 public:
  explicit UnavailableKeyEventSource(QString reason) : reason_(std::move(reason)) {}
  TapId addTap(const TapOptions&, TapHandler, std::function<void()>) override { return -1; }
  void removeTap(TapId) override {}
  bool isRunning() const override { return false; }
  QString unavailableReason() const override { return reason_; }

 private:
  QString reason_;
};

}  // namespace parlwise::keyevents
