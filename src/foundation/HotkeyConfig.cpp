/*
 * Names keys and converts hotkeys between the application's key-code space, display text and JSON.
 * keyName tries three sources in order: fixed modifier names, a static table built once on first
 * use, and a layout provider installed by the platform layer, with "Key(<code>)" as the last
 * resort. The provider is swapped under a mutex and copied out before it is called. fromLegacy
 * turns a modifier bitmask plus one key into a list of at most two codes and names it through the
 * same path.
 */
#include "foundation/HotkeyConfig.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <mutex>

#include "foundation/JsonCoding.h"

namespace parlwise {
namespace {

const QSet<uint16_t>& modifierKeyCodes() {
  // These are the modifier codes of the keycode namespace with capsLock (57) left out, so Caps
  // Lock counts as an ordinary key here.
  static const QSet<uint16_t> codes{54, 55, 56, 58, 59, 60, 61, 62, 63};
  return codes;
}

const QHash<uint16_t, QString>& knownKeyNames() {
  // The lambda runs once, on the first call. Function-local static initialisation is thread-safe
  // in C++11 and later, so the table needs no lock.
  static const QHash<uint16_t, QString> names = [] {
    QHash<uint16_t, QString> table;
    // Some names belong to more than one code, for instance "\\" and "F3" to "F6". A name
    // therefore does not lead back to a single code.
    const std::pair<uint16_t, const char*> rows[] = {
        // Named keys
        {49, "Space"}, {36, "Return"}, {48, "Tab"}, {51, "Delete"}, {117, "Forward Delete"}, {53, "Escape"},
        {123, "Left"}, {124, "Right"}, {126, "Up"}, {125, "Down"}, {115, "Home"}, {119, "End"},
        {116, "Page Up"}, {121, "Page Down"},
        // Function keys
        {122, "F1"}, {120, "F2"}, {99, "F3"}, {118, "F4"}, {96, "F5"}, {97, "F6"}, {98, "F7"}, {100, "F8"},
        {101, "F9"}, {109, "F10"}, {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"}, {113, "F15"},
        {106, "F16"}, {64, "F17"}, {79, "F18"}, {80, "F19"}, {90, "F20"},
        // Letters
        {0, "A"}, {11, "B"}, {8, "C"}, {2, "D"}, {14, "E"}, {3, "F"}, {5, "G"}, {4, "H"}, {34, "I"}, {38, "J"},
        {40, "K"}, {37, "L"}, {46, "M"}, {45, "N"}, {31, "O"}, {35, "P"}, {12, "Q"}, {15, "R"}, {1, "S"},
        {17, "T"}, {32, "U"}, {9, "V"}, {13, "W"}, {7, "X"}, {16, "Y"}, {6, "Z"},
        // Digits
        {29, "0"}, {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {23, "5"}, {22, "6"}, {26, "7"}, {28, "8"},
        {25, "9"},
        // Punctuation
        {27, "-"}, {24, "="}, {33, "["}, {30, "]"}, {42, "\\"}, {41, ";"}, {39, "'"}, {43, ","}, {47, "."},
        {44, "/"}, {50, "`"},
        // Keypad
        {65, "Keypad ."}, {67, "Keypad *"}, {69, "Keypad +"}, {71, "Keypad Clear"}, {75, "Keypad /"},
        {76, "Keypad Enter"}, {78, "Keypad -"}, {81, "Keypad ="}, {82, "Keypad 0"}, {83, "Keypad 1"},
        {84, "Keypad 2"}, {85, "Keypad 3"}, {86, "Keypad 4"}, {87, "Keypad 5"}, {88, "Keypad 6"},
        {89, "Keypad 7"}, {91, "Keypad 8"}, {92, "Keypad 9"},
        // Other keys
        {93, "\\"}, {94, "_"}, {95, "Keypad ,"}, {102, "Eisu"}, {104, "Kana"}, {160, "F3"}, {129, "F4"},
        {176, "F5"}, {178, "F6"},
    };
    for (const auto& [code, name] : rows) table.insert(code, QString::fromUtf8(name));
    return table;
  }();
  return names;
}

// Guards only the provider slot. The name table is never written after it is built.
std::mutex providerMutex;
HotkeyConfig::LayoutKeyNameProvider& layoutProvider() {
  // Holds an empty function until setLayoutKeyNameProvider is called.
  static HotkeyConfig::LayoutKeyNameProvider provider;
  return provider;
}

}  // namespace

bool HotkeyConfig::isModifierKeyCode(uint16_t keyCode) { return modifierKeyCodes().contains(keyCode); }

std::optional<uint32_t> HotkeyConfig::modifierFlag(uint16_t keyCode) {
  switch (keyCode) {
    case keycode::rightCommand:
    // Both keys of a left/right pair give the same flag bit, so the flag cannot tell which side
    // was pressed.
    case keycode::leftCommand: return modifierflag::command;
    case keycode::leftShift:
    case keycode::rightShift: return modifierflag::shift;
    case keycode::leftOption:
    case keycode::rightOption: return modifierflag::option;
    case keycode::leftControl:
    case keycode::rightControl: return modifierflag::control;
    case keycode::function: return modifierflag::function;
    default: return std::nullopt;
  }
}

std::optional<QString> HotkeyConfig::knownKeyName(uint16_t keyCode) {
  switch (keyCode) {
    case keycode::rightCommand: return QStringLiteral("Right Command");
    case keycode::leftCommand: return QStringLiteral("Left Command");
    case keycode::leftShift: return QStringLiteral("Left Shift");
    case keycode::leftOption: return QStringLiteral("Left Option");
    case keycode::leftControl: return QStringLiteral("Left Control");
    case keycode::rightShift: return QStringLiteral("Right Shift");
    case keycode::rightOption: return QStringLiteral("Right Option");
    case keycode::rightControl: return QStringLiteral("Right Control");
    case keycode::function: return QStringLiteral("fn");
    default: break;
  }
  // The modifier codes are answered by the switch above because the table has no entries for them.
  const auto& table = knownKeyNames();
  const auto it = table.constFind(keyCode);
  if (it == table.constEnd()) return std::nullopt;
  return *it;
}

QString HotkeyConfig::keyName(uint16_t keyCode) {
  if (auto known = knownKeyName(keyCode)) return *known;
  // The provider is copied under the lock and called after the lock is released. A provider that
  // calls keyName or setLayoutKeyNameProvider therefore does not block on the non-recursive mutex.
  LayoutKeyNameProvider provider;
  {
    std::lock_guard lock(providerMutex);
    provider = layoutProvider();
  }
  if (provider) {
    // An empty string from the provider counts as no answer.
    if (auto name = provider(keyCode); name && !name->isEmpty()) return *name;
  }
  // For example, code 200 with no provider answer gives "Key(200)".
  return QStringLiteral("Key(%1)").arg(keyCode);
}

void HotkeyConfig::setLayoutKeyNameProvider(LayoutKeyNameProvider provider) {
  std::lock_guard lock(providerMutex);
  layoutProvider() = std::move(provider);
}

QString HotkeyConfig::displayNameFor(const QList<uint16_t>& keyCodes) {
  QStringList names;
  // An empty list gives an empty string.
  for (uint16_t code : keyCodes) names << keyName(code);
  return names.join(QStringLiteral(" + "));
}

HotkeyConfig HotkeyConfig::fromLegacy(uint16_t legacyKeyCode, uint32_t modifiers, const QString& legacyKeyName) {
  QList<uint16_t> codes;
  // Modifiers are appended in a fixed order (control, option, shift, command), always as their
  // left-hand key codes. The legacy key follows unless it is itself a modifier code.
  if (modifiers & modifierflag::control) codes << keycode::leftControl;
  if (modifiers & modifierflag::option) codes << keycode::leftOption;
  if (modifiers & modifierflag::shift) codes << keycode::leftShift;
  if (modifiers & modifierflag::command) codes << keycode::leftCommand;
  if (!isModifierKeyCode(legacyKeyCode)) codes << legacyKeyCode;

  // Trims the list to two keys. For example, control+shift with key 0 gives [59, 56, 0]; the last
  // modifier is 56 and the first other key is 0, so the result is [56, 0], shown as "Left Shift +
  // A". With only modifiers, as control+option+shift gives [59, 58, 56], the last two, [58, 56],
  // are kept.
  if (codes.size() > 2) {
    std::optional<uint16_t> lastModifier;
    std::optional<uint16_t> firstOther;
    for (uint16_t code : codes) {
      if (isModifierKeyCode(code))
        lastModifier = code;
      else if (!firstOther)
        firstOther = code;
    }
    if (lastModifier && firstOther)
      codes = {*lastModifier, *firstOther};
    else
      codes = codes.mid(codes.size() - 2);
  }
  // With no modifier bits and a legacy key that is itself a modifier code, the list stays empty
  // and the stored legacy name is kept as the display name.
  return HotkeyConfig(codes, codes.isEmpty() ? legacyKeyName : displayNameFor(codes));
}

std::optional<HotkeyConfig> HotkeyConfig::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject object = value.toObject();
  const QJsonValue codesValue = object.value(QLatin1String("keyCodes"));
  const auto name = json::requiredString(object, "displayName");
  // The display name is taken as stored, not rebuilt from the codes, so a later layout provider
  // does not change a saved hotkey's text.
  if (!codesValue.isArray() || !name) return std::nullopt;
  QList<uint16_t> codes;
  for (const QJsonValue& element : codesValue.toArray()) {
    // Each code must be a whole number in the uint16 range, and one bad element rejects the whole
    // hotkey. An empty array is accepted.
    const auto code = json::integralNumber(element, 0, 65535);
    if (!code) return std::nullopt;
    codes << static_cast<uint16_t>(*code);
  }
  return HotkeyConfig(codes, *name);
}

QJsonValue HotkeyConfig::toJson() const {
  QJsonArray codes;
  for (uint16_t code : keyCodes) codes.append(code);
  return QJsonObject{{QStringLiteral("keyCodes"), codes}, {QStringLiteral("displayName"), displayName}};
}

}  // namespace parlwise
