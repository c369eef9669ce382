/*
 * Hides the given window, then asks the X11 helper to focus another window, passing every X id
 * this application owns.
 */
#include "ui/common/PreviousApplication.h"

#include <QGuiApplication>
#include <QList>
#include <QWindow>

#include "platform/x11/X11FrontWindow.h"

namespace parlwise::ui {

std::optional<quint32> stepAsideForPreviousApplication(QWindow* window) {
  if (window) window->hide();
  QList<quint32> own;
  for (QWindow* w : QGuiApplication::allWindows())
    if (w->handle()) own.append(quint32(w->winId()));
  return x11::activateTopForeignWindow(own);
}

}  // namespace parlwise::ui
