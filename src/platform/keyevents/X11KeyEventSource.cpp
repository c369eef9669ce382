#include "platform/keyevents/X11KeyEventSource.h"

#include <QSocketNotifier>

#include "foundation/Log.h"

// After Qt: Xlib defines macros that clash with Qt's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

PARLWISE_DEFINE_LOG(lcX11Keys, "KeyEvents")

namespace parlwise::keyevents {
namespace {

// A grab another client already holds must not end the process.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

constexpr size_t kMaxPendingDecisions = 256;

}  // namespace

X11KeyEventSource::X11KeyEventSource(const QByteArray& displayName, QObject* parent) : QObject(parent) {
  display_ = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
  if (!display_) {
    reason_ = QStringLiteral("No X display to read keys from.");
    return;
  }
  int event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(display_, "XInputExtension", &xiOpcode_, &event, &error) ||
      XIQueryVersion(display_, &major, &minor) != Success) {
    reason_ = QStringLiteral("The X server has no XInput2 extension.");
    XCloseDisplay(display_);
    display_ = nullptr;
    return;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
  XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display_, True, &supported);
  XFlush(display_);
  notifier_ = new QSocketNotifier(ConnectionNumber(display_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &X11KeyEventSource::processPendingEvents);
}

X11KeyEventSource::~X11KeyEventSource() {
  if (!display_) return;
  delete notifier_;
  XCloseDisplay(display_);  // releases every grab of this connection
}

TapId X11KeyEventSource::addTap(const TapOptions& options, TapHandler handler, std::function<void()> onDisabled) {
  if (!display_) return -1;
  const TapId id = dispatcher_.add({options, std::move(handler), std::move(onDisabled)});
  updateGrabs();
  return id;
}

void X11KeyEventSource::removeTap(TapId id) {
  dispatcher_.remove(id);
  if (display_) updateGrabs();
}

void X11KeyEventSource::updateGrabs() {
  const Window root = DefaultRootWindow(display_);
  int minKeycode = 0, maxKeycode = 0;
  XDisplayKeycodes(display_, &minKeycode, &maxKeycode);
  QSet<int> wanted;
  for (uint16_t vk : dispatcher_.swallowableKeys())
    for (uint16_t evdev : evdevCodesForVirtualKey(vk)) {
      const int keycode = evdev + x11KeycodeOffset;
      if (keycode >= minKeycode && keycode <= maxKeycode) wanted.insert(keycode);
    }
  auto* previous = XSetErrorHandler(ignoreXError);
  for (int keycode : grabbedKeycodes_ - wanted) XUngrabKey(display_, keycode, AnyModifier, root);
  for (int keycode : wanted - grabbedKeycodes_)
    XGrabKey(display_, keycode, AnyModifier, root, False, GrabModeAsync, GrabModeSync);
  grabbedKeycodes_ = wanted;
  decisions_.clear();
  const bool wantKeyboard = dispatcher_.anySwallowsAll();
  if (wantKeyboard && !keyboardGrabbed_) {
    keyboardGrabbed_ =
        XGrabKeyboard(display_, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  } else if (!wantKeyboard && keyboardGrabbed_) {
    XUngrabKeyboard(display_, CurrentTime);
    keyboardGrabbed_ = false;
  }
  XSync(display_, False);
  XSetErrorHandler(previous);
}

void X11KeyEventSource::processPendingEvents() {
  if (!display_) return;
  while (XPending(display_)) {
    XEvent ev;
    XNextEvent(display_, &ev);
    if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode_ && XGetEventData(display_, &ev.xcookie)) {
      const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
      if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease)
        handleRaw(raw->detail, ev.xcookie.evtype == XI_RawKeyPress);
      XFreeEventData(display_, &ev.xcookie);
    } else if (ev.type == KeyPress || ev.type == KeyRelease) {
      handleGrabbed(static_cast<int>(ev.xkey.keycode), ev.type == KeyPress);
    }
  }
}

void X11KeyEventSource::handleRaw(int keycode, bool press) {
  // While the keyboard is ours the server sends its events to us as core events instead.
  if (keyboardGrabbed_) return;
  const auto event = translator_.translate(static_cast<uint16_t>(keycode - x11KeycodeOffset), press);
  const bool pass = event ? dispatcher_.dispatch(*event) : true;
  // Grabbed keys (and every key while the keyboard is grabbed) come again as core events
  // that wait for this decision.
  if (grabbedKeycodes_.contains(keycode) || keyboardFrozenByUs_) {
    decisions_.push_back({keycode, press, pass});
    if (decisions_.size() > kMaxPendingDecisions) decisions_.pop_front();
  }
}

std::optional<bool> X11KeyEventSource::takeDecision(int keycode, bool press) {
  while (!decisions_.empty()) {
    const Decision d = decisions_.front();
    decisions_.pop_front();
    if (d.keycode == keycode && d.press == press) return d.pass;
  }
  return std::nullopt;
}

void X11KeyEventSource::handleGrabbed(int keycode, bool press) {
  if (keyboardGrabbed_) {
    // A tap takes every key: the taps see them, nobody else does.
    if (const auto event = translator_.translate(static_cast<uint16_t>(keycode - x11KeycodeOffset), press))
      dispatcher_.dispatch(*event);
    return;
  }
  auto pass = takeDecision(keycode, press);
  if (!pass) {
    // An auto-repeat has no raw event of its own: ask the taps about it as another press.
    const auto event = translator_.translate(static_cast<uint16_t>(keycode - x11KeycodeOffset), press);
    pass = event ? dispatcher_.dispatch(*event) : true;
  }
  // Replay hands the event to the focused client as if there were no grab; otherwise the
  // event is dropped and the keyboard stops again at the next event for the next decision.
  XAllowEvents(display_, *pass ? ReplayKeyboard : SyncKeyboard, CurrentTime);
  keyboardFrozenByUs_ = !*pass;
  XFlush(display_);
}

}  // namespace parlwise::keyevents
