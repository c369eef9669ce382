#include "platform/x11/X11Keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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
// Ctrl (+ Shift) + a letter key. Layouts without that Latin letter still have the key at its
// usual position (`fallback`, the evdev code + 8).
bool sendControlChord(KeySym letter, KeyCode fallback, bool withShift) {
  DisplayPtr d = openWithXTest();
  if (!d) return false;
  const KeyCode ctrl = XKeysymToKeycode(d.get(), XK_Control_L);
  const KeyCode shift = XKeysymToKeycode(d.get(), XK_Shift_L);
  KeyCode key = XKeysymToKeycode(d.get(), letter);
  if (key == 0) key = fallback;
  if (ctrl == 0 || (withShift && shift == 0)) return false;
  XTestFakeKeyEvent(d.get(), ctrl, True, CurrentTime);
  if (withShift) XTestFakeKeyEvent(d.get(), shift, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), key, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), key, False, CurrentTime);
  if (withShift) XTestFakeKeyEvent(d.get(), shift, False, CurrentTime);
  XTestFakeKeyEvent(d.get(), ctrl, False, CurrentTime);
  XSync(d.get(), False);
  return true;
}
}  // namespace

bool sendPasteChord(bool withShift) { return sendControlChord(XK_v, 55, withShift); }

bool sendCopyChord() { return sendControlChord(XK_c, 54, false); }

}  // namespace parlwise::x11
