/*
 * Maps evdev key codes to virtual key codes through a fixed position table, and tracks which
 * modifier keys are held so each event carries the current modifier families. The table is turned
 * into a hash once, on first use, for forward lookups, while the reverse lookup scans the array
 * itself. The translator keeps held modifiers as virtual codes and recomputes the flags from them
 * for every event.
 */
#include "platform/keyevents/KeyTranslation.h"

#include <linux/input-event-codes.h>

#include <QHash>

#include "foundation/HotkeyConfig.h"

namespace parlwise::keyevents {
namespace {

// Keys by position: the virtual code of the key at the same place on the keyboard.
// Meta is Command, Alt is Option; Insert sits where Help does.
constexpr std::pair<uint16_t, uint16_t> kTable[] = {
    {KEY_A, 0}, {KEY_S, 1}, {KEY_D, 2}, {KEY_F, 3}, {KEY_H, 4}, {KEY_G, 5}, {KEY_Z, 6}, {KEY_X, 7},
    {KEY_C, 8}, {KEY_V, 9}, {KEY_102ND, 10}, {KEY_B, 11}, {KEY_Q, 12}, {KEY_W, 13}, {KEY_E, 14},
    {KEY_R, 15}, {KEY_Y, 16}, {KEY_T, 17}, {KEY_1, 18}, {KEY_2, 19}, {KEY_3, 20}, {KEY_4, 21},
    {KEY_6, 22}, {KEY_5, 23}, {KEY_EQUAL, 24}, {KEY_9, 25}, {KEY_7, 26}, {KEY_MINUS, 27}, {KEY_8, 28},
    {KEY_0, 29}, {KEY_RIGHTBRACE, 30}, {KEY_O, 31}, {KEY_U, 32}, {KEY_LEFTBRACE, 33}, {KEY_I, 34},
    {KEY_P, 35}, {KEY_ENTER, 36}, {KEY_L, 37}, {KEY_J, 38}, {KEY_APOSTROPHE, 39}, {KEY_K, 40},
    {KEY_SEMICOLON, 41}, {KEY_BACKSLASH, 42}, {KEY_COMMA, 43}, {KEY_SLASH, 44}, {KEY_N, 45}, {KEY_M, 46},
    {KEY_DOT, 47}, {KEY_TAB, 48}, {KEY_SPACE, 49}, {KEY_GRAVE, 50}, {KEY_BACKSPACE, 51}, {KEY_ESC, 53},
    {KEY_RIGHTMETA, 54}, {KEY_LEFTMETA, 55}, {KEY_LEFTSHIFT, 56}, {KEY_CAPSLOCK, 57}, {KEY_LEFTALT, 58},
    {KEY_LEFTCTRL, 59}, {KEY_RIGHTSHIFT, 60}, {KEY_RIGHTALT, 61}, {KEY_RIGHTCTRL, 62}, {KEY_FN, 63},
    {KEY_F17, 64}, {KEY_KPDOT, 65}, {KEY_KPASTERISK, 67}, {KEY_KPPLUS, 69}, {KEY_NUMLOCK, 71},
    {KEY_VOLUMEUP, 72}, {KEY_VOLUMEDOWN, 73}, {KEY_MUTE, 74}, {KEY_KPSLASH, 75}, {KEY_KPENTER, 76},
    {KEY_KPMINUS, 78}, {KEY_F18, 79}, {KEY_F19, 80}, {KEY_KPEQUAL, 81}, {KEY_KP0, 82}, {KEY_KP1, 83},
    {KEY_KP2, 84}, {KEY_KP3, 85}, {KEY_KP4, 86}, {KEY_KP5, 87}, {KEY_KP6, 88}, {KEY_KP7, 89},
    {KEY_F20, 90}, {KEY_KP8, 91}, {KEY_KP9, 92}, {KEY_YEN, 93}, {KEY_RO, 94}, {KEY_KPJPCOMMA, 95},
    {KEY_F5, 96}, {KEY_F6, 97}, {KEY_F7, 98}, {KEY_F3, 99}, {KEY_F8, 100}, {KEY_F9, 101},
    {KEY_MUHENKAN, 102}, {KEY_F11, 103}, {KEY_HENKAN, 104}, {KEY_F13, 105}, {KEY_F16, 106},
    {KEY_F14, 107}, {KEY_F10, 109}, {KEY_F12, 111}, {KEY_F15, 113}, {KEY_INSERT, 114}, {KEY_HELP, 114},
    {KEY_HOME, 115}, {KEY_PAGEUP, 116}, {KEY_DELETE, 117}, {KEY_F4, 118}, {KEY_END, 119}, {KEY_F2, 120},
    {KEY_PAGEDOWN, 121}, {KEY_F1, 122}, {KEY_LEFT, 123}, {KEY_RIGHT, 124}, {KEY_DOWN, 125}, {KEY_UP, 126},
    // Where the print-screen row stands on extended keyboards.
    {KEY_SYSRQ, 105}, {KEY_SCROLLLOCK, 107}, {KEY_PAUSE, 113},
};

// A function-local static, so the hash is built once, on the first call from either thread, with
// initialization the language makes thread-safe.
const QHash<uint16_t, uint16_t>& table() {
  static const QHash<uint16_t, uint16_t> map = [] {
    QHash<uint16_t, uint16_t> m;
    for (const auto& [evdev, vk] : kTable) m.insert(evdev, vk);
    return m;
  }();
  return map;
}

}  // namespace

std::optional<uint16_t> virtualKeyForEvdev(uint16_t evdevCode) {
  const auto it = table().constFind(evdevCode);
  if (it == table().constEnd()) return std::nullopt;
  return *it;
}

QList<uint16_t> evdevCodesForVirtualKey(uint16_t virtualKey) {
  QList<uint16_t> codes;
  // Scans in table order, so codes that share a virtual key come back in that order: 114 gives
  // KEY_INSERT, then KEY_HELP.
  for (const auto& [evdev, vk] : kTable)
    if (vk == virtualKey) codes << evdev;
  return codes;
}

uint32_t KeyEventTranslator::flags() const {
  uint32_t f = 0;
  // Recomputed from the held keys each time, so releasing one of two held keys keeps any family
  // the other one still contributes.
  for (uint16_t vk : down_) f |= HotkeyConfig::modifierFlag(vk).value_or(0);
  return f;
}

std::optional<KeyEvent> KeyEventTranslator::translate(uint16_t evdevCode, bool pressed) {
  const auto vk = virtualKeyForEvdev(evdevCode);
  if (!vk) return std::nullopt;
  // Caps lock is reported as flagsChanged like a modifier, but it never enters down_, so it adds
  // no flag of its own.
  const bool modifierOrCaps = HotkeyConfig::isModifierKeyCode(*vk) || *vk == keycode::capsLock;
  if (modifierOrCaps) {
    if (HotkeyConfig::isModifierKeyCode(*vk)) {
      // A repeated press inserts a code already present and a release of a key not held removes
      // nothing, so auto-repeats and stray releases leave the set unchanged.
      if (pressed) down_.insert(*vk);
      else down_.remove(*vk);
    }
    // flags() is taken after the update, so a modifier press already carries its own family and
    // its release no longer carries what that key alone contributed.
    return KeyEvent{KeyEventType::flagsChanged, *vk, flags()};
  }
  // Ordinary keys report the flags held at that moment; keys outside the table were already
  // dropped above.
  return KeyEvent{pressed ? KeyEventType::keyDown : KeyEventType::keyUp, *vk, flags()};
}

}  // namespace parlwise::keyevents
