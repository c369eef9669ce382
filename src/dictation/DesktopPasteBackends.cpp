/*
 * Provides the two PasteBackend implementations behind makeDesktopPasteBackend, chosen by Qt's
 * platform name. xcb gets the X11 backend, which sends chords through XTest and can also set the
 * primary selection. Every other platform gets the Wayland backend, which types through a uinput
 * virtual keyboard and uses wl-clipboard. Both re-emit their clipboard's textFetched signal as
 * PasteBackend::textFetched and report the same 300 ms settle time.
 */
#include "dictation/ApplicationStyle.h"
#include "dictation/PasteBackend.h"

#include "platform/uinput/UinputKeyboard.h"
#include "platform/uinput/WaylandClipboard.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11Keyboard.h"

#include <QGuiApplication>

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

namespace parlwise {
namespace {

// Toolkits send their requests a few milliseconds apart, and a loaded machine stretches that.
// On Wayland only the first request is seen, and it may be a clipboard manager's, taken before
// the paste's target asks: the text stays on offer this long after it.
constexpr Clock::Duration kFetchSettleTime = std::chrono::milliseconds(300);

class X11PasteBackend final : public PasteBackend {
 public:
  // Forwarding the signal lets callers connect to PasteBackend alone instead of to the clipboard
  // class.
  X11PasteBackend() { connect(&clipboard_, &x11::X11Clipboard::textFetched, this, &PasteBackend::textFetched); }
  QString name() const override { return QStringLiteral("X11"); }
  // Without XTest no key can reach another client, so pasting is not permitted.
  bool pastePermitted() const override { return x11::xtestAvailable(); }
  QString permissionHint() const override {
    return QStringLiteral("The X server offers no XTest extension, so keys cannot be sent to other applications.");
  }
  ClipboardSnapshot snapshot() override { return clipboard_.snapshot(); }
  bool setText(const QString& text, bool alsoPrimary) override { return clipboard_.setText(text, alsoPrimary); }
  bool sendPasteChord(PasteChord chord) override {
    // The letter's evdev code + 8 for layouts without a Latin V.
    constexpr unsigned char kVFallback = 55;
    // The three Ctrl chords share the V key and its fallback keycode; Shift+Insert passes no
    // fallback.
    switch (chord) {
      case PasteChord::ctrlV:
        return x11::sendKeyChord({XK_Control_L}, XK_v, kVFallback);
      case PasteChord::ctrlShiftV:
        return x11::sendKeyChord({XK_Control_L, XK_Shift_L}, XK_v, kVFallback);
      case PasteChord::ctrlAltV:
        return x11::sendKeyChord({XK_Control_L, XK_Alt_L}, XK_v, kVFallback);
      case PasteChord::shiftInsert:
        return x11::sendKeyChord({XK_Shift_L}, XK_Insert);
    }
    // Reached only for a value outside the four enumerators, which counts as a failure.
    return false;
  }
  void restore(const ClipboardSnapshot& snapshot) override { clipboard_.restore(snapshot); }
  void restorePrimary() override { clipboard_.restorePrimary(); }
  QStringList frontApplicationIds() override { return frontmostApplicationIds(); }
  Clock::Duration fetchSettleTime() const override { return kFetchSettleTime; }

 private:
  x11::X11Clipboard clipboard_;
};

class WaylandPasteBackend final : public PasteBackend {
 public:
  explicit WaylandPasteBackend(std::unique_ptr<uinput::UinputKeyboard> keyboard) : keyboard_(std::move(keyboard)) {
    connect(&clipboard_, &uinput::WaylandClipboard::textFetched, this, &PasteBackend::textFetched);
  }
  QString name() const override { return QStringLiteral("Wayland"); }
  // Both the virtual keyboard device and the clipboard tool are needed; if either is missing,
  // pasting is blocked.
  bool pastePermitted() const override { return uinput::uinputWritable() && uinput::WaylandClipboard::available(); }
  QString permissionHint() const override {
    return QStringLiteral("Pasting needs write access to /dev/uinput (the \"input\" group) and wl-clipboard.");
  }
  ClipboardSnapshot snapshot() override { return clipboard_.snapshot(); }
  // This backend sets a single clipboard, so the primary-selection flag is ignored.
  bool setText(const QString& text, bool) override { return clipboard_.setText(text); }
  bool sendPasteChord(PasteChord chord) override {
    // The virtual keyboard is made once; compositors need a moment to accept a new device.
    if (!keyboard_) keyboard_ = std::make_unique<uinput::UinputKeyboard>();
    switch (chord) {
      case PasteChord::ctrlV:
        return keyboard_->sendChord({KEY_LEFTCTRL}, KEY_V);
      case PasteChord::ctrlShiftV:
        return keyboard_->sendChord({KEY_LEFTCTRL, KEY_LEFTSHIFT}, KEY_V);
      case PasteChord::ctrlAltV:
        return keyboard_->sendChord({KEY_LEFTCTRL, KEY_LEFTALT}, KEY_V);
      case PasteChord::shiftInsert:
        return keyboard_->sendChord({KEY_LEFTSHIFT}, KEY_INSERT);
    }
    return false;
  }
  void restore(const ClipboardSnapshot& snapshot) override { clipboard_.restore(snapshot); }
  // No window identity is read here; the empty list matches no row of the application table, so
  // the style and chord lookups take their defaults.
  QStringList frontApplicationIds() override { return {}; }
  Clock::Duration fetchSettleTime() const override { return kFetchSettleTime; }

 private:
  uinput::WaylandClipboard clipboard_;
  std::unique_ptr<uinput::UinputKeyboard> keyboard_;
};

}  // namespace

std::unique_ptr<PasteBackend> makeDesktopPasteBackend() {
  if (QGuiApplication::platformName() == u"xcb") return std::make_unique<X11PasteBackend>();
  // Every platform other than xcb gets the Wayland backend; with a null keyboard, the virtual
  // keyboard is created at the first paste.
  return makeWaylandPasteBackend(nullptr);
}

std::unique_ptr<PasteBackend> makeWaylandPasteBackend(std::unique_ptr<uinput::UinputKeyboard> keyboard) {
  return std::make_unique<WaylandPasteBackend>(std::move(keyboard));
}

}  // namespace parlwise
