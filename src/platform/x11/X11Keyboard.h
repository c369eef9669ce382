#pragma once
// Synthetic key presses through the XTest extension.
namespace parlwise::x11 {

// True when an X display can be opened and offers XTest: the paste permission on X11.
bool xtestAvailable();

// Presses and releases Ctrl+V (Ctrl+Shift+V when `withShift`) on the focused window.
// False when no display or no XTest is there.
bool sendPasteChord(bool withShift);

// Presses and releases Ctrl+C on the focused window; false without display or XTest.
bool sendCopyChord();

}  // namespace parlwise::x11
