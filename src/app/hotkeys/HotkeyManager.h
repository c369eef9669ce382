/*
 * A manager moves through four states. idle goes to pushToTalk on a match. pushToTalk goes to
 * doubleTapWait on a short release, or back to idle. doubleTapWait goes to handsFree on a second
 * match, or back to idle when the timer fires. handsFree returns to idle on the next match. The
 * three handlers are driven by the detector's callbacks but are public, so they can also be called
 * directly.
 */
#pragma once
// Turns one detector's chord held / released reports into push-to-talk, double-tap
// hands-free, toggle hands-free and one-shot actions.
#include <functional>
#include <memory>

#include "app/hotkeys/HotkeyDetector.h"
#include "foundation/HotkeyConfig.h"
#include "foundation/async/Clock.h"

namespace parlwise {

class HotkeyManager : public std::enable_shared_from_this<HotkeyManager> {
 public:
  enum class State { idle, pushToTalk, doubleTapWait, handsFree };
  // A release before 0.4 s of holding starts the double-tap wait, and the wait itself also lasts
  // 0.4 s.
  static constexpr double doubleTapWindowSeconds = 0.4;

  using TriggerReporter = std::function<void(const QString& action)>;

  HotkeyManager(HotkeyConfig config, bool doubleTapHandsFreeEnabled, bool isToggleMode,
                keyevents::KeyEventSource* source, Clock& clock = Clock::system(), TriggerReporter report = {});
  ~HotkeyManager();

  std::function<void()> onHotkeyDown;
  std::function<void()> onHotkeyUp;
  std::function<void(bool)> onHandsFreeChanged;
  std::function<void()> onPermissionLost;

  bool start();
  void stop();

  State state() const { return state_; }
  const HotkeyConfig& config() const { return config_; }
  bool doubleTapHandsFreeEnabled() const { return doubleTapHandsFreeEnabled_; }
  bool isToggleMode() const { return isToggleMode_; }
  HotkeyDetector* detector() const { return detector_.get(); }

  void handleMatch();
  void handleRelease();
  void doubleTapTimerFired();

 private:
  HotkeyConfig config_;
  bool doubleTapHandsFreeEnabled_;
  bool isToggleMode_;
  keyevents::KeyEventSource* source_;
  Clock& clock_;
  TriggerReporter report_;
  std::shared_ptr<HotkeyDetector> detector_;
  State state_ = State::idle;
  // Set on each push-to-talk start; handleRelease measures the hold from it.
  Clock::TimePoint matchTimestamp_{};
  TimerHandle doubleTapTimer_;
};

}  // namespace parlwise
