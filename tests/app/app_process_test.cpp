// The installed program as a process: one instance per session, a second start hands its
// command line over, or is refused where no session bus can be reached; a stop signal quits
// through the shutdown step; the synthesis benchmark switch ends with a clear message.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>

#include "TestSupport.h"

using namespace parlwise::test;

namespace {

// The built binary under PARLWISE_BINARY_DIR, started as a separate process so the single-instance
// rules apply across processes.
QString program() { return qEnvironmentVariable("PARLWISE_BINARY_DIR") + "/src/app/parlwise"; }

// The single-instance lock lives in the session's runtime directory.
QString lockFile() { return qEnvironmentVariable("XDG_RUNTIME_DIR") + "/parlwise.lock"; }

// The process that holds the lock file, from its first line.
qint64 lockHolder() {
  QFile f(lockFile());
  // Gives 0 when the file is missing, unreadable or its first line is not a number, so it never
  // matches a real process ID.
  return f.open(QIODevice::ReadOnly) ? f.readLine().trimmed().toLongLong() : 0;
}

void start(QProcess& process, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program(), {});
  ASSERT_TRUE(process.waitForStarted());
}

bool holdsTheLock(const QProcess& process) {
  // Waits up to 30 s for the lock file to name this process, since the lock is taken some time
  // after the process starts.
  return waitUntil([&] { return lockHolder() == process.processId(); }, std::chrono::seconds(30));
}

void stop(QProcess& process) {
  process.terminate();
  // Up to 30 s for the shutdown step after the terminate signal, then a kill.
  if (!process.waitForFinished(30000)) process.kill();
  process.waitForFinished();
}

TEST(AppProcess, ASecondStartForwardsATextToTheQuickDictionaryPanel) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop and session bus";
  TemporaryHome home;
  ASSERT_TRUE(home.completeOnboarding());
  QProcess first;
  first.setProcessChannelMode(QProcess::MergedChannels);
  first.start(program(), {});
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_TRUE(waitUntil([] {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered("app.parlwise.Parlwise").value();
  }, std::chrono::seconds(20)));

  QByteArray secondOutput;
  // The second start hands "teh" to the running instance over the session bus. It must exit with 0
  // within 40 s.
  EXPECT_EQ(runCommand(program(), {"--register-to-dictionary", "teh"}, &secondOutput, 40000), 0) << secondOutput.data();
  // The panel belongs to the first process, so it is found by its window title in the X window
  // tree.
  const bool panelShown = waitUntil([] {
    QByteArray tree;
    runCommand("xwininfo", {"-root", "-tree"}, &tree);
    return tree.contains("Quick Replacement Registration");
  }, std::chrono::seconds(20));
  first.terminate();
  first.waitForFinished();
  EXPECT_TRUE(panelShown) << first.readAll().constData();
}

TEST(AppProcess, WithoutASessionBusASecondStartIsRefusedAndADeadInstancesLockIsTakenOver) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  TemporaryHome home;
  QProcessEnvironment busless = QProcessEnvironment::systemEnvironment();
  // The bus address points at a socket that does not exist, so only the lock file can tell the
  // instances apart.
  busless.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus");
  QProcess first;
  start(first, busless);
  ASSERT_TRUE(holdsTheLock(first)) << first.readAll().constData();

  QProcess second;
  start(second, busless);
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_TRUE(second.readAll().contains("Parlwise is already running."));
  EXPECT_EQ(first.state(), QProcess::Running);
  EXPECT_EQ(lockHolder(), first.processId());

  // A crashed instance leaves its lock file behind; the next start takes it over.
  first.kill();
  first.waitForFinished();
  // A killed process has no shutdown step, so its lock file stays. The third start must replace
  // the dead PID with its own.
  ASSERT_TRUE(QFile::exists(lockFile()));
  QProcess third;
  start(third, busless);
  EXPECT_TRUE(holdsTheLock(third)) << third.readAll().constData();
  stop(third);
}

TEST(AppProcess, StopSignalsQuitThroughTheShutdownStep) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop and session bus";
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
    TemporaryHome home;
    QProcess app;
    start(app);
    ASSERT_TRUE(holdsTheLock(app)) << app.readAll().constData();
    // Both signals must end in the same shutdown step: exit code 0, a session_end analytics record
    // and the lock file removed.
    ASSERT_EQ(::kill(pid_t(app.processId()), number), 0);
    ASSERT_TRUE(app.waitForFinished(30000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    QFile analytics(home.dataHome() + "/Parlwise/analytics.jsonl");
    ASSERT_TRUE(analytics.open(QIODevice::ReadOnly));
    EXPECT_TRUE(analytics.readAll().contains("\"session_end\"")) << "the shutdown step ran";
    EXPECT_FALSE(QFile::exists(lockFile())) << "released on the way out";
  }
}

TEST(AppProcess, SynthesisBenchmarkRunsWithoutADisplay) {
  TemporaryHome home;
  const QByteArray display = qgetenv("DISPLAY");
  // DISPLAY is removed only for the child's start and restored right after, so later tests keep
  // their display.
  qunsetenv("DISPLAY");
  QByteArray output;
  const int status = runCommand(program(), {"--tts-bench-qwen3", "--output", "x.wav"}, &output);
  qputenv("DISPLAY", display);
  EXPECT_EQ(status, 1);
  // Without --text, the benchmark stops with exit status 1 and this message instead of starting
  // the application.
  EXPECT_TRUE(output.contains("TTS benchmark failed: missing --text\n")) << output.data();
}

}  // namespace
