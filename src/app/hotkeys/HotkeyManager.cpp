/*
 * Turns chord reports into recording actions. start() builds a fresh HotkeyDetector from the
 * config's key codes and routes its callbacks through weak pointers to handleMatch and
 * handleRelease. In toggle mode each match flips between idle and hands-free. Otherwise a match
 * starts push-to-talk, and a short release waits for a second press that switches to hands-free,
 * while the timer or a long hold ends the recording. The manager must be owned by a shared_ptr.
 */
#include "app/hotkeys/HotkeyManager.h"

#include "foundation/AnalyticsService.h"

namespace parlwise {

HotkeyManager::HotkeyManager(HotkeyConfig config, bool doubleTapHandsFreeEnabled, bool isToggleMode,
                             keyevents::KeyEventSource* source, Clock& clock, TriggerReporter report)
    : config_(std::move(config)),
      doubleTapHandsFreeEnabled_(doubleTapHandsFreeEnabled),
      isToggleMode_(isToggleMode),
      source_(source),
      clock_(clock),
      report_(report ? std::move(report)
                     : TriggerReporter([](const QString& a) { AnalyticsService::shared().logHotkeyTriggered(a); })) {}

HotkeyManager::~HotkeyManager() { stop(); }

bool HotkeyManager::start() {
  // Duplicate key codes in the config collapse into one set entry.
  const QSet<uint16_t> keys(config_.keyCodes.begin(), config_.keyCodes.end());
  // Replacing the detector destroys any earlier one, whose destructor removes its tap.
  detector_ = std::make_shared<HotkeyDetector>(source_, keys, clock_);
  std::weak_ptr<HotkeyManager> weak = weak_from_this();
  detector_->onMatch = [weak] {
    if (auto self = weak.lock()) self->handleMatch();
  };
  detector_->onRelease = [weak] {
    if (auto self = weak.lock()) self->handleRelease();
  };
  detector_->onPermissionLost = [weak] {
    if (auto self = weak.lock(); self && self->onPermissionLost) self->onPermissionLost();
  };
  return detector_->start();
}

void HotkeyManager::stop() {
  if (detector_) detector_->stop();
  detector_.reset();
  doubleTapTimer_.cancel();
  state_ = State::idle;
}

void HotkeyManager::handleMatch() {
  auto keepAlive = weak_from_this().lock();
  // Reported on every match, including the one that ends hands-free.
  report_(isToggleMode_ ? QStringLiteral("hands_free_toggle") : QStringLiteral("push_to_talk"));
  if (isToggleMode_) {
    if (state_ == State::idle) {
      state_ = State::handsFree;
      // Starting calls onHotkeyDown then onHandsFreeChanged(true); ending mirrors this as
      // onHandsFreeChanged(false) then onHotkeyUp.
      if (onHotkeyDown) onHotkeyDown();
      if (onHandsFreeChanged) onHandsFreeChanged(true);
    } else if (state_ == State::handsFree) {
      if (onHandsFreeChanged) onHandsFreeChanged(false);
      state_ = State::idle;
      if (onHotkeyUp) onHotkeyUp();
    }
    return;
  }
  switch (state_) {
    case State::idle:
      state_ = State::pushToTalk;
      matchTimestamp_ = clock_.now();
      if (onHotkeyDown) onHotkeyDown();
      break;
    case State::pushToTalk:
      break;
    case State::doubleTapWait:
      if (!doubleTapHandsFreeEnabled_) break;
      doubleTapTimer_.cancel();
      // No second onHotkeyDown: the recording from the first press continues. Trace: press at 0 s,
      // release at 0.2 s enters doubleTapWait, press at 0.3 s enters handsFree, and the next press
      // ends it.
      state_ = State::handsFree;
      if (onHandsFreeChanged) onHandsFreeChanged(true);
      break;
    case State::handsFree:
      if (onHandsFreeChanged) onHandsFreeChanged(false);
      state_ = State::idle;
      if (onHotkeyUp) onHotkeyUp();
      break;
  }
}

void HotkeyManager::handleRelease() {
  // Releases mean nothing in toggle mode or outside push-to-talk.
  if (isToggleMode_ || state_ != State::pushToTalk) return;
  auto keepAlive = weak_from_this().lock();
  const double held = clock_.secondsSince(matchTimestamp_);
  // A hold of 0.4 s or more ends at once; for example, a 0.6 s hold calls onHotkeyUp on release.
  if (held >= doubleTapWindowSeconds || !doubleTapHandsFreeEnabled_) {
    state_ = State::idle;
    if (onHotkeyUp) onHotkeyUp();
    return;
  }
  state_ = State::doubleTapWait;
  std::weak_ptr<HotkeyManager> weak = weak_from_this();
  // The new handle replaces the previous one; stop() cancels it.
  doubleTapTimer_ = clock_.schedule(std::chrono::duration_cast<Clock::Duration>(
                                        std::chrono::duration<double>(doubleTapWindowSeconds)),
                                    [weak] {
                                      if (auto self = weak.lock()) self->doubleTapTimerFired();
                                    });
}

void HotkeyManager::doubleTapTimerFired() {
  // Ignores a firing after a second press has already moved the state on.
  if (state_ != State::doubleTapWait) return;
  state_ = State::idle;
  if (onHotkeyUp) onHotkeyUp();
}

}  // namespace parlwise
