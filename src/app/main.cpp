#include "foundation/Log.h"

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

PARLWISE_DEFINE_LOG(lcApp, "App")

int main(int argc, char** argv) {
  parlwise::log::installSink();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Parlwise"));
  QApplication::setOrganizationDomain(QStringLiteral("parlwise.app"));
  QApplication::setQuitOnLastWindowClosed(false);  // closing a window never quits

  QMenu menu;
  QObject::connect(menu.addAction(QStringLiteral("Quit Parlwise")), &QAction::triggered, &app, &QApplication::quit);
  QSystemTrayIcon tray(QIcon(QStringLiteral(":/icons/parlwise.svg")));
  tray.setToolTip(QStringLiteral("Parlwise"));
  tray.setContextMenu(&menu);
  tray.show();

  qCInfo(lcApp) << "Parlwise started; tray available:" << QSystemTrayIcon::isSystemTrayAvailable();
  return app.exec();
}
