#pragma once
// Who is in front: the active (or, without a window manager, the focused) top-level window.
#include <QString>

#include <optional>

namespace parlwise::x11 {

struct WindowIdentity {
  QString wmClassInstance;  // first part of WM_CLASS
  QString wmClassName;      // second part of WM_CLASS
  QString desktopId;        // _GTK_APPLICATION_ID or _KDE_NET_WM_DESKTOP_FILE when set
};

std::optional<WindowIdentity> activeWindowIdentity();

}  // namespace parlwise::x11
