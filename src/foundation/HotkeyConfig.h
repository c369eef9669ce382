#pragma once
// One global hotkey: the keys held together, as virtual key codes of the application's own
// key space (platform backends translate their key codes into it), and the text shown for it.
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace parlwise {

namespace keycode {
inline constexpr uint16_t rightCommand = 54, leftCommand = 55, leftShift = 56, capsLock = 57, leftOption = 58,
                          leftControl = 59, rightShift = 60, rightOption = 61, rightControl = 62, function = 63;
inline constexpr uint16_t digit1 = 18, digit2 = 19, digit3 = 20, digit4 = 21, f4 = 118, f5 = 96;
}  // namespace keycode

// Key-event modifier-flag bits.
namespace modifierflag {
inline constexpr uint32_t shift = 1u << 17, control = 1u << 18, option = 1u << 19, command = 1u << 20,
                          function = 1u << 23;
}  // namespace modifierflag

struct HotkeyConfig {
  QList<uint16_t> keyCodes;
  QString displayName;

  HotkeyConfig() = default;
  HotkeyConfig(QList<uint16_t> codes, QString name) : keyCodes(std::move(codes)), displayName(std::move(name)) {}

  // Converts an older single-key hotkey (key code, modifier-flag bits, key name).
  static HotkeyConfig fromLegacy(uint16_t legacyKeyCode, uint32_t modifiers, const QString& keyName);

  static bool isModifierKeyCode(uint16_t keyCode);
  static std::optional<uint32_t> modifierFlag(uint16_t keyCode);

  // The name of a key inside a display name: fixed modifier names, the known-key table, the
  // current keyboard layout's text, else "Key(<code>)".
  static QString keyName(uint16_t keyCode);
  // Only the known-key table (and the modifier names); none for other codes.
  static std::optional<QString> knownKeyName(uint16_t keyCode);
  // The names of the codes joined with " + ".
  static QString displayNameFor(const QList<uint16_t>& keyCodes);

  // The keyboard layout's text for a key pressed without modifiers; installed by the
  // platform layer that knows the layout. Without one, unknown keys get "Key(<code>)".
  using LayoutKeyNameProvider = std::function<std::optional<QString>(uint16_t)>;
  static void setLayoutKeyNameProvider(LayoutKeyNameProvider provider);

  static std::optional<HotkeyConfig> fromJson(const QJsonValue& value);
  QJsonValue toJson() const;

  friend bool operator==(const HotkeyConfig&, const HotkeyConfig&) = default;
};

}  // namespace parlwise

Q_DECLARE_METATYPE(parlwise::HotkeyConfig)
