// The program as the README starts it: a first start shows only the setup window; with the
// wizard done (preset in the defaults file) it starts straight into the tray.
#include <QFile>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace parlwise::test;

namespace {

QString program() { return qEnvironmentVariable("PARLWISE_BINARY_DIR") + "/src/app/parlwise"; }

bool windowTitled(const QString& title) {
  QByteArray tree;
  runCommand("xwininfo", {"-root", "-tree"}, &tree, 5000);
  return tree.contains(("\"" + title + "\"").toUtf8());
}

// The analytics events of the started program: a session starts only with the start-up chain.
QByteArray events(const TemporaryHome& home) {
  QFile file(home.dataHome() + "/Parlwise/analytics.jsonl");
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Running {
  QProcess process;
  explicit Running(const QString& path) {
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(path, {});
  }
  ~Running() {
    process.terminate();
    if (!process.waitForFinished(5000)) process.kill();
    process.waitForFinished();
  }
};

TEST(FirstStart, APresetDefaultsFileSkipsTheWizard) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  TemporaryHome home;
  ASSERT_TRUE(home.completeOnboarding());
  Running app(program());
  ASSERT_TRUE(app.process.waitForStarted());
  EXPECT_TRUE(waitUntil([&] { return events(home).contains("app_session_start"); }, std::chrono::seconds(30)))
      << app.process.readAll().constData();
  EXPECT_FALSE(windowTitled("Parlwise Setup"));
}


TEST(FirstStart, OpensTheSetupWindowAndNothingElse) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  TemporaryHome home;
  Running app(program());
  ASSERT_TRUE(app.process.waitForStarted());
  EXPECT_TRUE(waitUntil([] { return windowTitled("Parlwise Setup"); }, std::chrono::seconds(20)))
      << app.process.readAll().constData();
  QTest::qWait(1000);
  EXPECT_FALSE(events(home).contains("app_session_start"));
}

}  // namespace
