// The program as the README starts it: a first start shows only the setup window; with the
// wizard done (preset in the defaults file) it starts straight into the tray and opens the
// settings window once, at About while a permission is missing, else at General; a second start
// with the Debug switch turns the open window to the Debug page.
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
  QByteArray output;
  explicit Running(const QString& path, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                   const QStringList& arguments = {}) {
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&process, &QProcess::readyRead, [this] { output += process.readAll(); });
    process.start(path, arguments);
  }
  // The pages the settings window was shown at, in order.
  QStringList settingsShownAt() const {
    QStringList pages;
    for (const QByteArray& line : output.split('\n')) {
      const int at = line.indexOf("Settings window shown at ");
      if (at >= 0) pages << QString::fromUtf8(line.mid(at + 25)).trimmed();
    }
    return pages;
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
  QTest::qWait(3000);
  EXPECT_FALSE(events(home).contains("app_session_start"));
  EXPECT_FALSE(windowTitled("Parlwise Settings")) << "the settings window opened over the setup window";
}

TEST(FirstStart, TheSettingsWindowOpensOnceAtAboutWhileAPermissionIsMissing) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  struct Case {
    const char* name;
    bool microphone;
    QString page;
  };
  for (const Case& c : {Case{"all permissions granted", true, "General"}, Case{"no microphone", false, "About"}}) {
    SCOPED_TRACE(c.name);
    TemporaryHome home;
    ASSERT_TRUE(home.completeOnboarding());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without a sound server no capture source can be opened.
    if (!c.microphone) env.insert("PULSE_SERVER", "unix:" + home.root() + "/no-sound-server");
    Running app(program(), env);
    ASSERT_TRUE(app.process.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return events(home).contains("app_session_start"); }, std::chrono::seconds(30)))
        << app.output.constData();
    EXPECT_TRUE(waitUntil([] { return windowTitled("Parlwise Settings"); }, std::chrono::seconds(10)));
    EXPECT_EQ(app.settingsShownAt(), QStringList{c.page}) << app.output.constData();
  }
}

TEST(FirstStart, ASecondStartWithTheDebugSwitchTurnsTheOpenWindowToTheDebugPage) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop and session bus";
  TemporaryHome home;
  ASSERT_TRUE(home.completeOnboarding());
  Running app(program());
  ASSERT_TRUE(app.process.waitForStarted());
  ASSERT_TRUE(waitUntil([&] { return app.settingsShownAt() == QStringList{"General"}; }, std::chrono::seconds(30)))
      << app.output.constData();
  QByteArray second;
  EXPECT_EQ(runCommand(program(), {"--debug-settings"}, &second, 40000), 0) << second.constData();
  EXPECT_TRUE(waitUntil([&] { return app.settingsShownAt().size() == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(app.settingsShownAt(), (QStringList{"General", "Debug"})) << app.output.constData();
}

TEST(FirstStart, AFirstStartWithTheDebugSwitchOpensTheDebugPageOnly) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop and session bus";
  TemporaryHome home;
  ASSERT_TRUE(home.completeOnboarding());
  Running app(program(), QProcessEnvironment::systemEnvironment(), {"--debug-settings"});
  ASSERT_TRUE(app.process.waitForStarted());
  ASSERT_TRUE(waitUntil([&] { return events(home).contains("app_session_start"); }, std::chrono::seconds(30)))
      << app.output.constData();
  QTest::qWait(1000);
  EXPECT_EQ(app.settingsShownAt(), QStringList{"Debug"}) << app.output.constData();
}

}  // namespace
