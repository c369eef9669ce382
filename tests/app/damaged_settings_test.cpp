// A start with a settings file that does not load: in its own process, because the shared
// settings store reads its file once.
#include <QDate>
#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "app/AppDelegate.h"
#include "app/overlay/QuickFloatingPanelController.h"
#include "app/state/AppState.h"
#include "dictation/TranscriptionHistoryService.h"
#include "platform/keyevents/OpenKeyEventSource.h"

using namespace parlwise;

namespace {

// Creates any missing parent folders first. A failed open fails the test through ASSERT_TRUE,
// which returns only from this helper.
void write(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// The defaults' shorter retention must not delete history the user's own setting keeps.
TEST(DamagedSettings, KeepHistoryAndTheFileAndTellTheUser) {
  if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' tray host";
  test::TemporaryHome home;
  // The trailing comma makes this invalid JSON, so the file does not load, although its 365-day
  // retention would keep both history files.
  const QByteArray damaged = R"({"historyRetentionDays": 365, "onboardingCompleted": true,})";
  const QString folder = home.configHome() + "/Parlwise";
  write(folder + "/defaults.json", damaged);
  const QString history = home.dataHome() + "/Parlwise/history/";
  // History files dated 200 and 120 days back lie inside the file's 365 days, so finding them
  // still present after start-up shows no shorter default retention was applied.
  const QStringList oldDays = {QDate::currentDate().addDays(-200).toString("yyyy-MM-dd") + ".md",
                               QDate::currentDate().addDays(-120).toString("yyyy-MM-dd") + ".md"};
  for (const QString& day : oldDays) write(history + day, "## 09:00:00 [en]\n\nkept for a year\n");

  // A key source that reports itself unavailable keeps the keyboard out of this test. Launch must
  // still succeed and return no error.
  AppDelegate delegate(std::make_unique<keyevents::UnavailableKeyEventSource>("no keys in this test"));
  ASSERT_EQ(delegate.applicationDidFinishLaunching({"parlwise"}), std::nullopt);
  ASSERT_TRUE(test::waitUntil([&] { return delegate.appState().isInitialized(); }, std::chrono::seconds(60)));
  for (const QString& day : oldDays) EXPECT_TRUE(QFile::exists(history + day)) << day.toStdString();

  // The unreadable file is moved aside under a defaults.json.damaged- name. There must be exactly
  // one such copy, it must hold the original bytes, and the toast text must name it.
  const QStringList aside = QDir(folder).entryList({"defaults.json.damaged-*"}, QDir::Files);
  ASSERT_EQ(aside.size(), 1);
  QFile kept(folder + "/" + aside.first());
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), damaged);
  QQuickWindow* toast = delegate.floatingPanel().toastPanel();
  ASSERT_NE(toast, nullptr);
  EXPECT_TRUE(delegate.floatingPanel().toastModel().text().contains(aside.first())) << delegate.floatingPanel().toastModel().text().toStdString();
}

}  // namespace
