#pragma once
// Keyboard events in the application's own key space: virtual key codes and modifier-family
// flags as HotkeyConfig uses them. Each backend translates its device codes into this space.
#include <QSet>
#include <QString>
#include <cstdint>
#include <functional>

namespace parlwise::keyevents {

enum class KeyEventType { keyDown, keyUp, flagsChanged };

struct KeyEvent {
  KeyEventType type = KeyEventType::keyDown;
  uint16_t keyCode = 0;
  uint32_t flags = 0;  // modifier families held after this event
  bool operator==(const KeyEvent&) const = default;
};

// What a tap may swallow. The X11 backend must grab keys before they are pressed, so a tap
// names the keys it could ever swallow; the recorder asks for every key.
struct TapOptions {
  QSet<uint16_t> swallowableKeys;
  bool swallowAll = false;
};

// Every tap sees every event; an event is swallowed when any tap returns false.
using TapHandler = std::function<bool(const KeyEvent&)>;
using TapId = int;

class KeyEventSource {
 public:
  virtual ~KeyEventSource() = default;
  // Installs a tap; -1 when the source cannot deliver events. `onDisabled` runs on the main
  // thread when the source stops delivering (device gone, display lost).
  virtual TapId addTap(const TapOptions& options, TapHandler handler, std::function<void()> onDisabled = {}) = 0;
  virtual void removeTap(TapId id) = 0;
  // True while the source delivers events.
  virtual bool isRunning() const = 0;
  // Why no events are delivered; empty while running.
  virtual QString unavailableReason() const = 0;
};

}  // namespace parlwise::keyevents
