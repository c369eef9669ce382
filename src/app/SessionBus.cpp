#include "app/SessionBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "app/AppDelegate.h"

namespace parlwise {

bool SessionBus::claim() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return true;
  if (!bus.registerService(QLatin1String(serviceName))) return false;
  bus.registerObject(QLatin1String(objectPath), this, QDBusConnection::ExportScriptableSlots);
  return true;
}

bool SessionBus::forwardToRunningInstance(const QStringList& arguments) {
  auto call = QDBusMessage::createMethodCall(QLatin1String(serviceName), QLatin1String(objectPath),
                                             QLatin1String("app.parlwise.Parlwise"), QStringLiteral("HandleCommandLine"));
  call << arguments;
  return QDBusConnection::sessionBus().call(call, QDBus::Block, 25000).type() == QDBusMessage::ReplyMessage;
}

void SessionBus::RegisterToDictionary(const QString& text) {
  if (delegate_) delegate_->registerToDictionary(text);
}

void SessionBus::HandleCommandLine(const QStringList& arguments) {
  if (!delegate_) return;
  const int i = arguments.indexOf(QLatin1String(registerSwitch));
  if (i >= 0 && i + 1 < arguments.size()) {
    delegate_->registerToDictionary(arguments[i + 1]);
    return;
  }
  if (arguments.contains(QLatin1String(debugPageSwitch)) && delegate_->presentSettings) {
    delegate_->presentSettings(QStringLiteral("Debug"));
    return;
  }
  delegate_->applicationShouldHandleReopen();
}

}  // namespace parlwise
