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

bool sendPasteChord(bool withShift) {
  DisplayPtr d = openWithXTest();
  if (!d) return false;
  const KeyCode ctrl = XKeysymToKeycode(d.get(), XK_Control_L);
  const KeyCode shift = XKeysymToKeycode(d.get(), XK_Shift_L);
  KeyCode v = XKeysymToKeycode(d.get(), XK_v);
  // Layouts without a Latin "v" still have the key at the V position (evdev 47 + 8).
  if (v == 0) v = 55;
  if (ctrl == 0 || (withShift && shift == 0)) return false;
  XTestFakeKeyEvent(d.get(), ctrl, True, CurrentTime);
  if (withShift) XTestFakeKeyEvent(d.get(), shift, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), v, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), v, False, CurrentTime);
  if (withShift) XTestFakeKeyEvent(d.get(), shift, False, CurrentTime);
  XTestFakeKeyEvent(d.get(), ctrl, False, CurrentTime);
  XSync(d.get(), False);
  return true;
}

}  // namespace parlwise::x11
