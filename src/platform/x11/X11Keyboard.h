#pragma once
// Synthetic key presses through the XTest extension.
#include <vector>

namespace parlwise::x11 {

// True when an X display can be opened and offers XTest: the paste permission on X11.
bool xtestAvailable();

// Presses and releases `key` with exactly the `modifiers` (keysyms) on the focused window.
// Modifier keys still held down (the user's hotkey chord) are lifted for the chord and pressed
// again after it, so the target sees no other modifier. `fallback` is the key's code for
// layouts without its keysym (the evdev code + 8). False when no display or no XTest is there.
bool sendKeyChord(const std::vector<unsigned long>& modifiers, unsigned long key, unsigned char fallback = 0);

// Ctrl+C on the focused window, as sendKeyChord.
bool sendCopyChord();

}  // namespace parlwise::x11
