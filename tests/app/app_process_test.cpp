// The installed program as a process: one instance per session, a second start hands its
// command line over; the synthesis benchmark switch ends with a clear message.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace parlwise::test;

namespace {

QString program() { return qEnvironmentVariable("PARLWISE_BINARY_DIR") + "/src/app/parlwise"; }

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
  EXPECT_EQ(runCommand(program(), {"--register-to-dictionary", "teh"}, &secondOutput, 40000), 0) << secondOutput.data();
  const bool panelShown = waitUntil([] {
    QByteArray tree;
    runCommand("xwininfo", {"-root", "-tree"}, &tree);
    return tree.contains("Quick Replacement Registration");
  }, std::chrono::seconds(20));
  first.terminate();
  first.waitForFinished();
  EXPECT_TRUE(panelShown) << first.readAll().constData();
}

TEST(AppProcess, SynthesisBenchmarkIsNotAvailable) {
  TemporaryHome home;
  QByteArray output;
  EXPECT_EQ(runCommand(program(), {"--tts-bench-qwen3"}, &output), 2);
  EXPECT_TRUE(output.contains("not available")) << output.data();
}

}  // namespace
