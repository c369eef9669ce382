// The application starts as a tray program: its icon is docked in the rigs' tray host.
#include <QProcess>
#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace parlwise::test;

TEST(TraySmoke, StartedApplicationDocksItsIconInTheTray) {
  if (!rigsAvailable()) GTEST_SKIP() << "run inside tests/support/with-rigs.sh";
  TemporaryHome home;
  ASSERT_TRUE(home.completeOnboarding());
  QProcess app;
  app.setProcessChannelMode(QProcess::MergedChannels);
  app.start(qEnvironmentVariable("PARLWISE_BINARY_DIR") + "/src/app/parlwise", {});
  ASSERT_TRUE(app.waitForStarted());
  // trayer reparents docked icons into its "panel" window.
  const bool docked = waitUntil(
      [] {
        QByteArray tree;
        runCommand("xwininfo", {"-root", "-tree"}, &tree);
        const int panel = tree.indexOf("(\"panel\" \"trayer\")");
        return panel >= 0 && tree.indexOf("(\"parlwise\" \"Parlwise\")", panel) > panel;
      },
      std::chrono::seconds(20));
  app.terminate();
  app.waitForFinished();
  EXPECT_TRUE(docked) << app.readAll().constData();
}
