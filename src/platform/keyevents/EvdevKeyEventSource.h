#pragma once
// Key events read straight from input devices. The devices are grabbed so nothing reaches
// the desktop directly; a reader thread asks the taps about each key event on the main
// thread and re-injects what they pass on through uinput. When the main thread does not
// answer in time the event is passed on, so a stalled application never freezes the keyboard.
#include <QObject>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/keyevents/KeyEvent.h"
#include "platform/keyevents/KeyEventDispatcher.h"
#include "platform/keyevents/KeyTranslation.h"

namespace parlwise::keyevents {

class EvdevKeyEventSource final : public QObject, public KeyEventSource {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds defaultPassThroughTimeout{50};

  // Reads `struct input_event` records from each input descriptor and writes those passed
  // on to `outputFd`; owns all of them.
  EvdevKeyEventSource(std::vector<int> inputFds, int outputFd,
                      std::chrono::milliseconds passThroughTimeout = defaultPassThroughTimeout,
                      QObject* parent = nullptr);
  ~EvdevKeyEventSource() override;

  // The keyboards under /dev/input, grabbed, with a uinput device for re-injection; none
  // (and `reason` set) when no keyboard can be read or uinput is not writable.
  static std::unique_ptr<EvdevKeyEventSource> openKeyboards(QString* reason);

  TapId addTap(const TapOptions& options, TapHandler handler, std::function<void()> onDisabled = {}) override;
  void removeTap(TapId id) override;
  bool isRunning() const override { return running_; }
  QString unavailableReason() const override;

 private:
  void readLoop();
  bool askTaps(const KeyEvent& event);

  std::vector<int> inputFds_;
  int outputFd_;
  int wakePipe_[2] = {-1, -1};
  std::chrono::milliseconds timeout_;
  std::atomic<bool> running_{true};
  std::atomic<bool> hasTaps_{false};
  KeyEventTranslator translator_;  // reader thread only
  KeyEventDispatcher dispatcher_;  // main thread only
  std::vector<void*> ownedDevices_;  // libevdev handles kept for the grab
  void* uinput_ = nullptr;
  std::thread reader_;
};

}  // namespace parlwise::keyevents
