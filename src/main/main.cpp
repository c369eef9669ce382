#include <QApplication>

#include "app/AppDelegate.h"
#include "app/InstanceLock.h"
#include "app/SessionBus.h"
#include "app/TerminationSignals.h"
#include "foundation/Log.h"
#include "tts/TTSBenchmarkCLI.h"
#include "ui/UiWiring.h"

namespace {

// The graphics driver maps its shader cache file under the cache folder; on a full disk the
// first draw of the overlay then dies of SIGBUS. Our few shaders compile in milliseconds.
void keepShaderCachesOffDisk() {
  for (const char* name : {"MESA_SHADER_CACHE_DISABLE", "MESA_GLSL_CACHE_DISABLE"})
    if (!qEnvironmentVariableIsSet(name)) qputenv(name, "true");
  if (!qEnvironmentVariableIsSet("QT_DISABLE_SHADER_DISK_CACHE")) qputenv("QT_DISABLE_SHADER_DISK_CACHE", "1");
}

}  // namespace

int main(int argc, char** argv) {
  parlwise::log::installSink();
  keepShaderCachesOffDisk();
  // The synthesis benchmark needs no display: it runs before any window system is touched.
  for (int i = 1; i < argc; ++i)
    if (QLatin1String(argv[i]) == QLatin1String(parlwise::TTSBenchmarkCLI::kSwitch)) {
      QCoreApplication app(argc, argv);
      return parlwise::TTSBenchmarkCLI::runToCompletion(QCoreApplication::arguments());
    }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Parlwise"));
  QApplication::setOrganizationDomain(QStringLiteral("parlwise.app"));
  QApplication::setApplicationVersion(QStringLiteral(PARLWISE_VERSION));
  QApplication::setQuitOnLastWindowClosed(false);  // closing a window never quits
  const QStringList arguments = QApplication::arguments();
  parlwise::TerminationSignals terminationSignals;  // a stop or Ctrl+C quits like the menu

  parlwise::SessionBus bus;
  parlwise::InstanceLock instanceLock;
  if (!arguments.contains(QLatin1String(parlwise::AppDelegate::benchmarkSwitch))) {
    // The lock also holds where no session bus can be reached.
    const bool onlyInstance = instanceLock.tryAcquire();
    if (!bus.claim()) return parlwise::SessionBus::forwardToRunningInstance(arguments) ? 0 : 1;
    if (!onlyInstance) {
      qCritical("Parlwise is already running.");
      return 1;
    }
  }

  parlwise::AppDelegate delegate;
  parlwise::ui::UiWindows windows(delegate);
  parlwise::SessionBus::prepareFirstStart(delegate, arguments);
  if (auto exitCode = delegate.applicationDidFinishLaunching(arguments)) return *exitCode;
  bus.attach(&delegate);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.applicationWillTerminate(); });
  bus.handleFirstStart(arguments);
  // A quit is lost when asked for before the event loop runs: a stop taken during start-up asks again.
  if (terminationSignals.stopRequested())
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  return app.exec();
}
