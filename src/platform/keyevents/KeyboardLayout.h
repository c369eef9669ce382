#pragma once
// What the keyboard layout prints on a key pressed without modifiers, from xkbcommon.
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace parlwise::keyevents {

class KeyboardLayout {
 public:
  // The X server's current layout when there is a display, else the system default layout.
  static std::shared_ptr<KeyboardLayout> current();
  // A named layout such as "us" or "de"; none when xkbcommon cannot compile it.
  static std::shared_ptr<KeyboardLayout> fromLayoutName(const QString& layout, const QString& variant = {});
  ~KeyboardLayout();

  // The upper-cased text of the key with this virtual code; none when it prints nothing
  // but white space or control characters.
  std::optional<QString> keyName(uint16_t virtualKey) const;

 private:
  KeyboardLayout(xkb_context* context, xkb_keymap* keymap);
  xkb_context* context_;
  xkb_keymap* keymap_;
  xkb_state* state_;
};

}  // namespace parlwise::keyevents
