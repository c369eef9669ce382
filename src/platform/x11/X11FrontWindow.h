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
// directly; without a window manager the focus has moved when this returns, with one it follows
// once the manager acts. The window asked to take the focus; none when there is no such window or
// no X server.
std::optional<quint32> activateTopForeignWindow(const QList<quint32>& ownWindows);

// Whether the keyboard focus is on `window` or inside it: a focus request has been carried out.
bool holdsInputFocus(quint32 window);

}  // namespace parlwise::x11
