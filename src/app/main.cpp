/*
 * Starts the application as the session's only instance, or hands its arguments to the running
 * instance and exits with 0 when that works and 1 when it does not. The delegate then launches and
 * may end the process at once with an exit code. Otherwise it receives the bus's commands and a
 * last call before the event loop ends.
 */
#include <QApplication>

#include "app/AppDelegate.h"
#include "app/SessionBus.h"
#include "foundation/Log.h"
#include "ui/UiWiring.h"

int main(int argc, char** argv) {
  parlwise::log::installSink();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Parlwise"));
  QApplication::setOrganizationDomain(QStringLiteral("parlwise.app"));
  QApplication::setApplicationVersion(QStringLiteral(PARLWISE_VERSION));
  QApplication::setQuitOnLastWindowClosed(false);  // closing a window never quits
  const QStringList arguments = QApplication::arguments();

  parlwise::SessionBus bus;
  // The benchmark switch skips the claim, so a benchmark can run beside an instance that is
  // already running.
  if (!arguments.contains(QLatin1String(parlwise::AppDelegate::benchmarkSwitch)) && !bus.claim())
    return parlwise::SessionBus::forwardToRunningInstance(arguments) ? 0 : 1;

  parlwise::AppDelegate delegate;
  parlwise::ui::UiWindows windows(delegate);
  if (auto exitCode = delegate.applicationDidFinishLaunching(arguments)) return *exitCode;
  bus.attach(&delegate);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.applicationWillTerminate(); });
  bus.HandleCommandLine(arguments);  // a first start may carry a text for the dictionary too
  return app.exec();
}
