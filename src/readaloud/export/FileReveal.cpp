/*
 * Reveals a saved file by asking the session's file manager, over D-Bus, to select it. It falls
 * back to opening the file's folder with xdg-open when there is no session bus or the call returns
 * an error.
 */
#include "readaloud/export/FileReveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include "foundation/Log.h"

PARLWISE_DEFINE_LOG(lcReveal, "TTS/Downloads")

namespace parlwise {

namespace {

void openFolder(const QString& path) {
  const QString folder = QFileInfo(path).absolutePath();
  if (!QProcess::startDetached(QStringLiteral("xdg-open"), {folder})) {
    qCWarning(lcReveal) << "no file manager to show the saved file";
  }
}

}  // namespace

void revealInFileManager(const QString& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    openFolder(path);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  // ShowItems takes a list of file URIs and a startup id; the startup id is sent empty here.
  call << QStringList{QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString()} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  // path is captured by value so the fallback can use it later, and the watcher deletes itself
  // once the reply has arrived.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [path](QDBusPendingCallWatcher* finished) {
    if (QDBusPendingReply<> reply = *finished; reply.isError()) openFolder(path);
    finished->deleteLater();
  });
}

}  // namespace parlwise
