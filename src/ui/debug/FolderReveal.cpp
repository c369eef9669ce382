/*
 * Asks the session bus's FileManager1 service to show the folder, and launches xdg-open instead
 * when there is no session bus or the call returns an error.
 */
#include "ui/debug/FolderReveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QProcess>
#include <QUrl>

namespace parlwise::ui {

void revealFolder(const QString& path) {
  auto openWithXdg = [path] { QProcess::startDetached(QStringLiteral("xdg-open"), {path}); };
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    openWithXdg();
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowFolders"));
  // ShowFolders takes a list of URIs and a startup ID, here empty.
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  // Asynchronous: a file manager started on demand must not hold up the page.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  // The watcher is its own context and deletes itself once the reply arrives; the lambda keeps its
  // own copy of the fallback, which holds the path.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, openWithXdg] {
    if (watcher->isError()) openWithXdg();
    watcher->deleteLater();
  });
}

}  // namespace parlwise::ui
