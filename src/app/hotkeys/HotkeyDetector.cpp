/*
 * Detects when one key chord becomes held and when it stops being held. start() adds a tap on the
 * event source, and each event goes through handleEvent: regular keys are tracked from key down
 * and key up, modifiers from the flag bits. evaluateMatch then compares the pressed set with
 * targetKeys_ and fires onMatch or onRelease on each change. Regular keys carry timestamps so a
 * lost release is purged, and syncModifiers drops modifiers whose flag is clear. The detector must
 * be owned by a shared_ptr, because the tap callbacks hold it through weak_from_this.
 */
#include "app/hotkeys/HotkeyDetector.h"

#include <QTimer>

#include "foundation/HotkeyConfig.h"

namespace parlwise {

using keyevents::KeyEvent;
using keyevents::KeyEventType;

namespace {
constexpr uint16_t kModifierCodes[] = {54, 55, 56, 58, 59, 60, 61, 62, 63};
constexpr double kStaleKeySeconds = 10.0;
}  // namespace

HotkeyDetector::HotkeyDetector(keyevents::KeyEventSource* source, QSet<uint16_t> targetKeys, Clock& clock)
    : source_(source), clock_(clock), targetKeys_(std::move(targetKeys)) {}

HotkeyDetector::~HotkeyDetector() { stop(); }

bool HotkeyDetector::start() {
  if (isRunning_) return true;
  if (!source_) return false;
  // If the detector is not owned by a shared_ptr, this pointer is empty and every event is passed
  // through untouched.
  std::weak_ptr<HotkeyDetector> weak = weak_from_this();
  keyevents::TapOptions options{targetKeys_, false};
  const auto id = source_->addTap(
      options,
      [weak](const KeyEvent& event) {
        auto self = weak.lock();  // a callback may drop the detector's owner mid-event
        // Once the detector is gone, events are passed on rather than swallowed.
        return self ? self->handleEvent(event) : true;
      },
      [weak] {
        // Queued, as the source reports from inside its own dispatch.
        QTimer::singleShot(0, [weak] {
          if (auto self = weak.lock()) self->handlePermissionLoss();
        });
      });
  // A negative id means no tap was added; isRunning_ stays false and start can be tried again.
  if (id < 0) return false;
  tap_ = id;
  isRunning_ = true;
  return true;
}

void HotkeyDetector::stop() {
  // Resets all key state, so a later start() begins from an empty chord.
  if (tap_ >= 0 && source_) source_->removeTap(tap_);
  tap_ = -1;
  pressedKeys_.clear();
  regularKeyTimestamps_.clear();
  isMatched_ = false;
  isRunning_ = false;
}

bool HotkeyDetector::handleEvent(const KeyEvent& event) {
  // Keep the detector alive through callbacks that release its owner.
  auto keepAlive = weak_from_this().lock();
  switch (event.type) {
    case KeyEventType::flagsChanged:
      handleFlagsChanged(event.keyCode, event.flags);
      break;
    case KeyEventType::keyUp:
      // Modifier key-ups are ignored here because modifiers are tracked only through flagsChanged.
      if (!HotkeyConfig::isModifierKeyCode(event.keyCode)) {
        pressedKeys_.remove(event.keyCode);
        regularKeyTimestamps_.remove(event.keyCode);
        evaluateMatch();
      }
      break;
    case KeyEventType::keyDown:
      handleKeyDown(event.keyCode);
      break;
  }
  // isMatched_ is already updated for this event. With targets {A, B}, A down passes, B down
  // completes the chord and is swallowed, and B up clears the match first and so passes.
  return !(isMatched_ && targetKeys_.contains(event.keyCode));
}

void HotkeyDetector::handleKeyDown(uint16_t keyCode) {
  if (HotkeyConfig::isModifierKeyCode(keyCode)) return;
  // Repeats do not refresh the timestamp, so a key's age counts from its first press.
  if (pressedKeys_.contains(keyCode)) return;  // auto-repeat
  pressedKeys_.insert(keyCode);
  regularKeyTimestamps_.insert(keyCode, clock_.now());
  // Stale keys are purged only when a new regular key goes down.
  purgeStaleKeys();
  evaluateMatch();
}

void HotkeyDetector::handleFlagsChanged(uint16_t keyCode, uint32_t flags) {
  const auto family = HotkeyConfig::modifierFlag(keyCode);
  if (!family) return;
  // The modifier counts as pressed while its family bit is set in flags.
  if (flags & *family) pressedKeys_.insert(keyCode);
  else pressedKeys_.remove(keyCode);
  syncModifiers(flags);
  evaluateMatch();
}

void HotkeyDetector::syncModifiers(uint32_t flags) {
  // Clears modifiers whose release was missed.
  for (uint16_t code : kModifierCodes) {
    if (!targetKeys_.contains(code) && !pressedKeys_.contains(code)) continue;
    // A code with no family flag gives 0 here and is always removed.
    if (!(flags & HotkeyConfig::modifierFlag(code).value_or(0))) pressedKeys_.remove(code);
  }
}

void HotkeyDetector::purgeStaleKeys() {
  // A key whose release was lost would otherwise hold a chord forever.
  for (auto it = regularKeyTimestamps_.begin(); it != regularKeyTimestamps_.end();) {
    if (clock_.secondsSince(it.value()) > kStaleKeySeconds) {
      pressedKeys_.remove(it.key());
      it = regularKeyTimestamps_.erase(it);
    } else {
      ++it;
    }
  }
}

void HotkeyDetector::evaluateMatch() {
  // Extra pressed keys do not prevent a match; only all target keys must be down. An empty target
  // set never matches. The size comparison rejects too-small sets before the per-key check.
  const bool held = pressedKeys_.size() >= targetKeys_.size() && !targetKeys_.isEmpty() &&
                    std::all_of(targetKeys_.begin(), targetKeys_.end(),
                                [this](uint16_t k) { return pressedKeys_.contains(k); });
  // Edge-triggered: onMatch and onRelease each fire once per change, not on every event.
  if (held && !isMatched_) {
    isMatched_ = true;
    if (onMatch) onMatch();
  } else if (!held && isMatched_) {
    isMatched_ = false;
    if (onRelease) onRelease();
  }
}

void HotkeyDetector::handlePermissionLoss() {
  // Stops before the callback, so the callback sees a stopped detector and may call start() again.
  stop();
  if (onPermissionLost) onPermissionLost();
}

}  // namespace parlwise
