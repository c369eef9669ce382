/*
 * Tries X11 only when DISPLAY is set, then the evdev keyboards; when both fail the returned source
 * gives both reasons, e.g. "Hotkeys are off: No X display to read keys from." followed by the
 * evdev reason.
 */
#include "platform/keyevents/OpenKeyEventSource.h"

#include "platform/keyevents/EvdevKeyEventSource.h"
#include "platform/keyevents/X11KeyEventSource.h"

namespace parlwise::keyevents {

std::unique_ptr<KeyEventSource> openKeyEventSource() {
  QString x11Reason = QStringLiteral("No X display to read keys from.");
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
    auto x11 = std::make_unique<X11KeyEventSource>();
    if (x11->isRunning()) return x11;
    x11Reason = x11->unavailableReason();
  }
  QString evdevReason;
  if (auto evdev = EvdevKeyEventSource::openKeyboards(&evdevReason)) return evdev;
  return std::make_unique<UnavailableKeyEventSource>(
      QStringLiteral("Hotkeys are off: %1 %2").arg(x11Reason, evdevReason));
}

}  // namespace parlwise::keyevents
