/*
 * Keeps the application to one instance over the session bus. claim() takes the well-known name
 * and exports the scriptable slots, and a later start uses forwardToRunningInstance to send its
 * arguments. Each command line received is classified as a dictionary text, the Debug page or a
 * reopen, and is dispatched to the attached delegate; with no delegate attached, both slots do
 * nothing. On the first start, prepareFirstStart runs before launch and only picks the settings
 * page, while handleFirstStart runs afterwards and only acts on a dictionary text.
 */
#include "app/SessionBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "app/AppDelegate.h"

namespace parlwise {

bool SessionBus::claim() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // With no bus connection nothing can hold the name, so the start goes ahead.
  if (!bus.isConnected()) return true;
  if (!bus.registerService(QLatin1String(serviceName))) return false;
  bus.registerObject(QLatin1String(objectPath), this, QDBusConnection::ExportScriptableSlots);
  return true;
}

bool SessionBus::forwardToRunningInstance(const QStringList& arguments) {
  auto call = QDBusMessage::createMethodCall(QLatin1String(serviceName), QLatin1String(objectPath),
                                             QLatin1String("app.parlwise.Parlwise"), QStringLiteral("HandleCommandLine"));
  call << arguments;
  // Blocks for up to 25000 ms; an error reply or a timeout gives false.
  return QDBusConnection::sessionBus().call(call, QDBus::Block, 25000).type() == QDBusMessage::ReplyMessage;
}

void SessionBus::RegisterToDictionary(const QString& text) {
  if (delegate_) delegate_->registerToDictionary(text);
}

namespace {

enum class Request { dictionaryText, debugPage, reopen };

Request requestOf(const QStringList& arguments) {
  const int i = arguments.indexOf(QLatin1String(SessionBus::registerSwitch));
  // The switch needs a following value: "--register-to-dictionary word" gives dictionaryText,
  // while a trailing "--register-to-dictionary" falls through to the checks below. A dictionary
  // text wins over the debug switch.
  if (i >= 0 && i + 1 < arguments.size()) return Request::dictionaryText;
  if (arguments.contains(QLatin1String(SessionBus::debugPageSwitch))) return Request::debugPage;
  return Request::reopen;
}

}  // namespace

void SessionBus::HandleCommandLine(const QStringList& arguments) {
  if (!delegate_) return;
  switch (requestOf(arguments)) {
    case Request::dictionaryText:
      // Uses the first occurrence of the switch, the same one requestOf checked.
      delegate_->registerToDictionary(arguments[arguments.indexOf(QLatin1String(registerSwitch)) + 1]);
      return;
    case Request::debugPage:
      if (delegate_->presentSettings) delegate_->presentSettings(QStringLiteral("Debug"));
      return;
    case Request::reopen:
      delegate_->applicationShouldHandleReopen();
      return;
  }
}

void SessionBus::prepareFirstStart(AppDelegate& delegate, const QStringList& arguments) {
  // A reopen request is ignored on the first start.
  if (requestOf(arguments) == Request::debugPage) delegate.setStartupSettingsPage(QStringLiteral("Debug"));
}

void SessionBus::handleFirstStart(const QStringList& arguments) {
  if (requestOf(arguments) == Request::dictionaryText) HandleCommandLine(arguments);
}

}  // namespace parlwise
