#pragma once
#include <QString>
#include <cstdint>
#include <optional>

namespace parlwise {

// The short name of a key in hotkey labels: the fixed table, else what the current keyboard
// layout prints on it, else "Key(<code>)". Modifier keys are named by their callers.
QString keyDisplayName(uint16_t keyCode);
// What the current keyboard layout prints on the key, upper-cased; none when nothing visible.
std::optional<QString> keyLayoutName(uint16_t keyCode);
// Makes the settings' hotkey names use the current keyboard layout too.
void installLayoutKeyNames();

}  // namespace parlwise
