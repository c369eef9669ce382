#pragma once
// The one table from Linux input key codes (evdev; X11 keycodes are these plus 8) into the
// application's virtual key codes, and the modifier-flag bookkeeping both backends share.
#include <QList>
#include <cstdint>
#include <optional>

#include "platform/keyevents/KeyEvent.h"

namespace parlwise::keyevents {

std::optional<uint16_t> virtualKeyForEvdev(uint16_t evdevCode);
// Every evdev code that translates to the virtual key (the reverse of the table).
QList<uint16_t> evdevCodesForVirtualKey(uint16_t virtualKey);

inline constexpr uint16_t x11KeycodeOffset = 8;

// Turns presses and releases of device keys into key events with the modifier families held.
class KeyEventTranslator {
 public:
  // An auto-repeated press is another press. None for keys outside the table.
  std::optional<KeyEvent> translate(uint16_t evdevCode, bool pressed);
  uint32_t flags() const;
  void reset() { down_ = {}; }

 private:
  QSet<uint16_t> down_;  // modifier keys held, as virtual codes
};

}  // namespace parlwise::keyevents
