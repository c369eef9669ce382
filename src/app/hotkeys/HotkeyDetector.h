#pragma once
// Watches every key event and reports when one chord becomes held and when it stops being
// held; swallows the chord's key events while it is held.
#include <QSet>
#include <QHash>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/async/Clock.h"
#include "platform/keyevents/KeyEvent.h"

namespace parlwise {

class HotkeyDetector : public std::enable_shared_from_this<HotkeyDetector> {
 public:
  // `source` may be null (no input available): start() then fails.
  HotkeyDetector(keyevents::KeyEventSource* source, QSet<uint16_t> targetKeys, Clock& clock = Clock::system());
  ~HotkeyDetector();
  HotkeyDetector(const HotkeyDetector&) = delete;
  HotkeyDetector& operator=(const HotkeyDetector&) = delete;

  std::function<void()> onMatch;
  std::function<void()> onRelease;
  std::function<void()> onPermissionLost;

  bool start();
  void stop();
  bool isRunning() const { return isRunning_; }
  bool isMatched() const { return isMatched_; }
  const QSet<uint16_t>& targetKeys() const { return targetKeys_; }
  const QSet<uint16_t>& pressedKeys() const { return pressedKeys_; }

  // The state update for one event; false swallows it.
  bool handleEvent(const keyevents::KeyEvent& event);

 private:
  void handleKeyDown(uint16_t keyCode);
  void handleFlagsChanged(uint16_t keyCode, uint32_t flags);
  void syncModifiers(uint32_t flags);
  void purgeStaleKeys();
  void evaluateMatch();
  void handlePermissionLoss();

  keyevents::KeyEventSource* source_;
  Clock& clock_;
  QSet<uint16_t> targetKeys_;
  QSet<uint16_t> pressedKeys_;
  QHash<uint16_t, Clock::TimePoint> regularKeyTimestamps_;
  bool isRunning_ = false;
  bool isMatched_ = false;
  keyevents::TapId tap_ = -1;
};

}  // namespace parlwise
