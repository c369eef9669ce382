/*
 * Fakes key chords on the focused X window through XTest, and each call opens its own display,
 * which closes when the call returns. sendKeyChord turns every keysym into a keycode and reads
 * which modifier keys the server reports as down. It releases the held keys that are not in the
 * chord, presses the chord and the key, and then restores everything. XSync at the end waits until
 * the server has processed every fake event before the display closes.
 */
#include "platform/x11/X11Keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <memory>

namespace parlwise::x11 {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr openWithXTest() {
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d.get(), &event, &error, &major, &minor)) return nullptr;
  return d;
}

}  // namespace

bool xtestAvailable() { return bool(openWithXTest()); }

namespace {

// The 32-byte map holds one bit per keycode from 0 to 255, so keycode 37 is bit 5 of byte 4.
bool isDown(const char (&keymap)[32], KeyCode code) { return keymap[code / 8] & (1 << (code % 8)); }

// The modifier keys that are down now, from the server's key map.
std::vector<KeyCode> heldModifierKeys(Display* d) {
  char keymap[32] = {};
  XQueryKeymap(d, keymap);
  std::vector<KeyCode> held;
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return held;
  // The modifier map has 8 rows (Shift through Mod5) of max_keypermod slots each; empty slots hold
  // 0, and a key listed under several modifiers is kept only once.
  for (int i = 0; i < 8 * map->max_keypermod; ++i) {
    const KeyCode code = map->modifiermap[i];
    if (code != 0 && isDown(keymap, code) && std::find(held.begin(), held.end(), code) == held.end())
      held.push_back(code);
  }
  XFreeModifiermap(map);
  return held;
}

void fake(Display* d, KeyCode code, bool press) { XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime); }

}  // namespace

bool sendKeyChord(const std::vector<unsigned long>& modifiers, unsigned long key, unsigned char fallback) {
  DisplayPtr d = openWithXTest();
  if (!d) return false;
  std::vector<KeyCode> chord;
  for (const unsigned long modifier : modifiers) {
    const KeyCode code = XKeysymToKeycode(d.get(), modifier);
    // If a modifier has no key on this layout, the whole chord fails before any event is sent.
    if (code == 0) return false;
    chord.push_back(code);
  }
  KeyCode keyCode = XKeysymToKeycode(d.get(), key);
  if (keyCode == 0) keyCode = fallback;
  if (keyCode == 0) return false;
  const std::vector<KeyCode> held = heldModifierKeys(d.get());
  const auto contains = [](const std::vector<KeyCode>& codes, KeyCode code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  std::vector<KeyCode> lifted;
  for (const KeyCode code : held) {
    if (!contains(chord, code)) lifted.push_back(code);
  }
  for (const KeyCode code : lifted) fake(d.get(), code, false);
  // A chord modifier the user already holds stays down as it is.
  for (const KeyCode code : chord) {
    if (!contains(held, code)) fake(d.get(), code, true);
  }
  fake(d.get(), keyCode, true);
  fake(d.get(), keyCode, false);
  // Chord modifiers are released in reverse order of pressing, and only those this call pressed
  // itself.
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) {
    if (!contains(held, *it)) fake(d.get(), *it, false);
  }
  // The lifted keys go down again, so the user's held hotkey is as it was before the chord.
  for (const KeyCode code : lifted) fake(d.get(), code, true);
  XSync(d.get(), False);
  return true;
}

// 54 is the keycode sent when the layout has no XK_c keysym.
bool sendCopyChord() { return sendKeyChord({XK_Control_L}, XK_c, 54); }

}  // namespace parlwise::x11
