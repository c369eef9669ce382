/*
 * Records a new hotkey. The constructor adds a global tap at once. handleTapEvent only decides
 * which events to swallow, and queues cancel for Escape or addKey for a press. addKey collects up
 * to two distinct keys and updates the label, and scheduleConfirm confirms at once on the second
 * key or after a 500 ms timer on the first. confirm builds the HotkeyConfig, tears down and
 * reports it. cancel reports nullopt. tearDown can be called repeatedly, because it resets tap_ to
 * -1.
 */
#include "app/hotkeys/HotkeyRecorder.h"

#include <QMetaObject>
#include <QPointer>

#include "app/hotkeys/KeyDisplayName.h"

namespace parlwise {

using keyevents::KeyEvent;
using keyevents::KeyEventType;

namespace {
constexpr uint16_t kEscape = 53;
}

HotkeyRecorder::HotkeyRecorder(keyevents::KeyEventSource* source, Clock& clock, QObject* parent)
    : QObject(parent), source_(source), clock_(clock), label_(tr("Waiting for key input...")) {
  // With no source no tap exists, so the recorder listens but never receives a key.
  if (!source_) return;
  QPointer<HotkeyRecorder> self(this);
  tap_ = source_->addTap({{}, true}, [self](const KeyEvent& e) { return self ? self->handleTapEvent(e) : true; });
}

HotkeyRecorder::~HotkeyRecorder() { tearDown(); }

QString HotkeyRecorder::keyName(uint16_t keyCode) {
  // Modifier names come from the built-in list, which is dereferenced on the assumption that it
  // covers every modifier code.
  if (HotkeyConfig::isModifierKeyCode(keyCode)) return *HotkeyConfig::knownKeyName(keyCode);
  return keyDisplayName(keyCode);
}

bool HotkeyRecorder::handleTapEvent(const KeyEvent& event) {
  // Returning true lets key releases reach other applications.
  if (event.type == KeyEventType::keyUp) return true;  // releases are not recorded
  QPointer<HotkeyRecorder> self(this);
  // The tap only queues work, as a recording can end from inside it.
  if (event.keyCode == kEscape) {
    // Escape is swallowed and cancel runs later from the event loop.
    QMetaObject::invokeMethod(this, [self] { if (self) self->cancel(); }, Qt::QueuedConnection);
    return false;
  }
  if (event.type == KeyEventType::flagsChanged) {
    const auto family = HotkeyConfig::modifierFlag(event.keyCode);
    // A modifier change whose family bit is clear is swallowed without being recorded.
    if (!family || !(event.flags & *family)) return false;  // a release, or Caps Lock
  }
  const uint16_t code = event.keyCode;
  // The name is computed here, inside the tap, and carried into the queued call.
  const QString name = keyName(code);
  QMetaObject::invokeMethod(this, [self, code, name] { if (self) self->addKey(code, name); }, Qt::QueuedConnection);
  return false;
}

void HotkeyRecorder::addKey(uint16_t keyCode, const QString& name) {
  // Additions still queued after teardown are dropped.
  if (!listening_) return;
  for (const auto& [code, n] : pressedKeys_)
    if (code == keyCode) return;  // auto-repeat, second press
  if (pressedKeys_.size() >= 2) return;
  pressedKeys_.append({keyCode, name});
  QStringList names;
  for (const auto& [c, n] : pressedKeys_) names << n;
  label_ = names.join(QStringLiteral(" + "));
  emit labelChanged();
  scheduleConfirm();
}

void HotkeyRecorder::scheduleConfirm() {
  confirmTimer_.cancel();
  // Press A and the label shows "A" and a 500 ms timer starts; press B 300 ms later and the timer
  // is cancelled and "A + B" is confirmed at once.
  if (pressedKeys_.size() >= 2) {
    confirm();
    return;
  }
  QPointer<HotkeyRecorder> self(this);
  confirmTimer_ = clock_.schedule(std::chrono::milliseconds(500), [self] {
    if (self) self->confirm();
  });
}

void HotkeyRecorder::confirm() {
  confirmTimer_.cancel();
  if (pressedKeys_.isEmpty()) return;
  HotkeyConfig config;
  QStringList names;
  for (const auto& [code, name] : pressedKeys_) {
    config.keyCodes << code;
    names << name;
  }
  config.displayName = names.join(QStringLiteral(" + "));
  // The config is built before tearDown, which clears pressedKeys_; teardown comes first so
  // onComplete may destroy the recorder.
  tearDown();
  if (onComplete) onComplete(config);
}

void HotkeyRecorder::cancel() {
  // Together with confirm's empty check after tearDown, this makes onComplete run at most once.
  if (!listening_) return;
  tearDown();
  if (onComplete) onComplete(std::nullopt);
}

void HotkeyRecorder::tearDown() {
  listening_ = false;
  confirmTimer_.cancel();
  if (tap_ >= 0 && source_) source_->removeTap(tap_);
  tap_ = -1;
  pressedKeys_.clear();
}

}  // namespace parlwise
