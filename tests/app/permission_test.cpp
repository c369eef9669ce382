// Permissions: the real probes of the rigs' desktop, the analytics event of every check and
// the reinstall of the hotkeys after Input Monitoring comes back.
#include <QFile>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "app/hotkeys/HotkeyManager.h"
#include "app/permissions/PermissionService.h"
#include "foundation/AnalyticsClient.h"
#include "foundation/AnalyticsService.h"
#include "foundation/UserDefaultsStore.h"
#include "platform/keyevents/X11KeyEventSource.h"

using namespace parlwise;

namespace {

// Analytics events go to a JSONL file in the temporary data folder. The analytics service is
// initialised after the client and the store it uses, because it is declared after them.
class Permissions : public ::testing::Test {
 protected:
  Permissions() {
    // This runs after all members are constructed, so the file is set before any check can log an
    // event.
    client.configure(home.dataHome() + "/analytics.jsonl", true);
  }
  int permissionEvents() {
    QFile f(home.dataHome() + "/analytics.jsonl");
    if (!f.open(QIODevice::ReadOnly)) return 0;
    // Counts the quoted event name in the raw file; the quotes keep it from matching longer names.
    // A file that was never written counts as zero.
    return f.readAll().count("\"permission_status\"");
  }
  test::TemporaryHome home;
  AnalyticsClient client;
  UserDefaultsStore store{home.configHome() + "/defaults.json"};
  AnalyticsService analytics{client, store, Clock::system()};
  AppState state;
};

TEST_F(Permissions, TheRigsDesktopGrantsAllThree) {
  if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' X server and sound server";
  PermissionService service(state, PermissionProbes::system(), &analytics);
  // Unknown statuses count as missing until the first check.
  EXPECT_TRUE(service.anyPermissionMissing()) << "all unknown before the first check";
  test::await(service.checkAll());
  EXPECT_EQ(state.micPermission(), PermissionStatus::granted);
  EXPECT_EQ(state.accessibilityPermission(), PermissionStatus::granted);
  EXPECT_EQ(state.inputMonitoringPermission(), PermissionStatus::granted);
  EXPECT_FALSE(service.anyPermissionMissing());
  test::await(service.checkAll());
  // The second check changes no status but still logs an event, giving two in all.
  EXPECT_EQ(permissionEvents(), 2) << "one event per check, changed or not";
}

TEST_F(Permissions, ActivationReinstallsHotkeysOnlyWhenKeysCanBeReadAndTheDetectorIsNotRunning) {
  keyevents::X11KeyEventSource source;
  // This manager reads keys from the real X source. Its start can fail without a display, and
  // canRun records whether it succeeded.
  auto running = std::make_shared<HotkeyManager>(HotkeyConfig({96}, "F5"), false, false, &source, Clock::system(),
                                                 [](const QString&) {});
  const bool canRun = running->start();
  // With no key source this manager's detector never runs, which makes it the stopped case.
  auto stopped = std::make_shared<HotkeyManager>(HotkeyConfig({96}, "F5"), false, false, nullptr, Clock::system(),
                                                 [](const QString&) {});
  stopped->start();
  struct Case {
    const char* name;
    bool inputMonitoring;
    std::shared_ptr<HotkeyManager> manager;
    bool reinstalled;
  } cases[] = {
      {"granted, no manager", true, nullptr, true},
      {"granted, detector not running", true, stopped, true},
      {"granted, detector running", true, running, false},
      {"denied", false, stopped, false},
  };
  for (const auto& c : cases) {
    // The running case is dropped when the real detector could not start.
    if (c.manager == running && !canRun) continue;  // no display here
    bool inputMonitoring = c.inputMonitoring;
    // Microphone and accessibility are always granted. Input monitoring is read from the local
    // variable through the reference capture, on each call.
    PermissionProbes probes{[] { return PermissionStatus::granted; }, [] { return true; },
                            [&] { return inputMonitoring; }};
    PermissionService service(state, probes, &analytics);
    int reinstalls = 0;
    auto manager = c.manager;
    // The reinstall callback only counts calls. The provider hands the case's manager to the
    // service, which is null in the first case.
    service.startObservingActivation([&] { ++reinstalls; }, [manager] { return manager; });
    test::await(service.handleActivation());
    // Hotkeys are reinstalled only when input monitoring is granted and no detector is running.
    EXPECT_EQ(reinstalls, c.reinstalled ? 1 : 0) << c.name;
    EXPECT_EQ(state.inputMonitoringPermission(),
              c.inputMonitoring ? PermissionStatus::granted : PermissionStatus::denied) << c.name;
  }
  // Stops the real detector that the running case started.
  running->stop();
}

TEST(PermissionInstructions, NameTheInputGroup) {
  // The instructions name the group in quotes, so "input" cannot match as part of another word.
  EXPECT_TRUE(PermissionService::howToGrant(PermissionService::Permission::inputMonitoring).contains("\"input\""));
}

}  // namespace
