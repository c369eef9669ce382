#pragma once
// The application's name on the session bus: one running instance; a later start hands its
// command line over and ends. The desktop can send a text to the quick dictionary panel.
#include <QObject>
#include <QStringList>

namespace parlwise {

class AppDelegate;

class SessionBus : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "app.parlwise.Parlwise")
 public:
  static constexpr const char* serviceName = "app.parlwise.Parlwise";
  static constexpr const char* objectPath = "/app/parlwise/Parlwise";
  static constexpr const char* registerSwitch = "--register-to-dictionary";
  // Opens the settings window at the Debug page, which the sidebar never lists.
  static constexpr const char* debugPageSwitch = "--debug-settings";

  // Takes the name; false when another instance holds it (or there is no session bus: true,
  // as nothing can be forwarded then).
  bool claim();
  // Sends this command line to the running instance.
  static bool forwardToRunningInstance(const QStringList& arguments);
  void attach(AppDelegate* delegate) { delegate_ = delegate; }
  // This instance's own command line. The start-up task opens the settings window, so before
  // the launch only its page is taken (Debug when asked for), and after it only a text for the
  // dictionary is acted on.
  static void prepareFirstStart(AppDelegate& delegate, const QStringList& arguments);
  void handleFirstStart(const QStringList& arguments);

 public slots:
  Q_SCRIPTABLE void RegisterToDictionary(const QString& text);
  Q_SCRIPTABLE void HandleCommandLine(const QStringList& arguments);

 private:
  AppDelegate* delegate_ = nullptr;
};

}  // namespace parlwise
