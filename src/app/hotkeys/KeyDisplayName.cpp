/*
 * Names a key for display by trying, in order, the built-in name for non-modifiers, the current
 * keyboard layout, and finally "Key(n)". installLayoutKeyNames gives the layout lookup to
 * HotkeyConfig.
 */
#include "app/hotkeys/KeyDisplayName.h"

#include "foundation/HotkeyConfig.h"
#include "platform/keyevents/KeyboardLayout.h"

namespace parlwise {

std::optional<QString> keyLayoutName(uint16_t keyCode) {
  // Static, so the layout is read once on first use and later layout changes are not seen.
  static const auto layout = keyevents::KeyboardLayout::current();
  return layout ? layout->keyName(keyCode) : std::nullopt;
}

QString keyDisplayName(uint16_t keyCode) {
  // Modifier codes skip the built-in list and go straight to the layout.
  if (!HotkeyConfig::isModifierKeyCode(keyCode))
    if (auto known = HotkeyConfig::knownKeyName(keyCode)) return *known;
  if (auto fromLayout = keyLayoutName(keyCode)) return *fromLayout;
  return QStringLiteral("Key(%1)").arg(keyCode);
}

void installLayoutKeyNames() { HotkeyConfig::setLayoutKeyNameProvider(&keyLayoutName); }

}  // namespace parlwise
