/*
 * Wraps an xkbcommon keymap and a fresh state with no modifiers or locks applied, so lookups give
 * the text of a bare key press. The keymap comes from the X server's core keyboard when one is
 * reachable, else from compiled rule names. keyName goes back from a virtual code to the evdev
 * codes behind it and asks xkbcommon for each one's text.
 */
#include "platform/keyevents/KeyboardLayout.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/keyevents/KeyTranslation.h"

namespace parlwise::keyevents {

// Takes over the caller's references to context and keymap; the destructor drops them after the
// state.
KeyboardLayout::KeyboardLayout(xkb_context* context, xkb_keymap* keymap)
    : context_(context), keymap_(keymap), state_(xkb_state_new(keymap)) {}

KeyboardLayout::~KeyboardLayout() {
  xkb_state_unref(state_);
  xkb_keymap_unref(keymap_);
  xkb_context_unref(context_);
}

std::shared_ptr<KeyboardLayout> KeyboardLayout::fromLayoutName(const QString& layout, const QString& variant) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return nullptr;
  const QByteArray l = layout.toUtf8(), v = variant.toUtf8();
  // Empty names become null, which lets xkbcommon fill in its default layout; l and v stay alive
  // through the compile.
  xkb_rule_names names{nullptr, nullptr, layout.isEmpty() ? nullptr : l.constData(),
                       variant.isEmpty() ? nullptr : v.constData(), nullptr};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) {
    xkb_context_unref(context);
    return nullptr;
  }
  return std::shared_ptr<KeyboardLayout>(new KeyboardLayout(context, keymap));
}

std::shared_ptr<KeyboardLayout> KeyboardLayout::current() {
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (conn && !xcb_connection_has_error(conn) &&
        xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
      xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
      const int32_t device = xkb_x11_get_core_keyboard_device_id(conn);
      xkb_keymap* keymap =
          device >= 0 ? xkb_x11_keymap_new_from_device(context, conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
      // The connection is closed as soon as the keymap is read; the layout keeps only the keymap.
      xcb_disconnect(conn);
      if (keymap) return std::shared_ptr<KeyboardLayout>(new KeyboardLayout(context, keymap));
      xkb_context_unref(context);
    } else if (conn) {
      xcb_disconnect(conn);
    }
  }
  // Any failure on the X side, or no DISPLAY at all, falls back to the default layout.
  return fromLayoutName({});
}

std::optional<QString> KeyboardLayout::keyName(uint16_t virtualKey) const {
  // The first evdev code whose text holds a printable character wins; codes that print nothing, or
  // only space or control characters, are passed over.
  for (uint16_t evdev : evdevCodesForVirtualKey(virtualKey)) {
    char buffer[16] = {};
    const int n = xkb_state_key_get_utf8(state_, evdev + x11KeycodeOffset, buffer, sizeof buffer);
    if (n <= 0) continue;
    // Upper-cased, so a key printing "a" is named "A".
    const QString text = QString::fromUtf8(buffer, n).toUpper();
    const bool printable = std::any_of(text.begin(), text.end(), [](QChar c) {
      return !c.isSpace() && c.category() != QChar::Other_Control;
    });
    if (printable) return text;
  }
  return std::nullopt;
}

}  // namespace parlwise::keyevents
