#pragma once
// Who is in front: the active (or, without a window manager, the focused) top-level window.
#include <QList>
#include <QString>

#include <optional>

namespace parlwise::x11 {

struct WindowIdentity {
  QString wmClassInstance;  // first part of WM_CLASS
  QString wmClassName;      // second part of WM_CLASS
  QString desktopId;        // _GTK_APPLICATION_ID or _KDE_NET_WM_DESKTOP_FILE when set
};

std::optional<WindowIdentity> activeWindowIdentity();

// Gives the keyboard focus back to the top-most window that is not one of `ownWindows`: the
// application the user worked in before ours. Through the window manager when one runs, else
// directly. False when there is no such window or no X server.
bool activateTopForeignWindow(const QList<quint32>& ownWindows);

}  // namespace parlwise::x11
