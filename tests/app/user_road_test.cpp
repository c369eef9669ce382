// The user's whole road through the real application process: hold the dictation key, speak
// into the microphone, release, and the text lands in the focused field of another X client
// and in the day's history file; the paste-last-history keys then paste it once more. Text
// formatting is on with a tiny generated language model whose empty answer fails the check:
// the dictation must arrive all the same.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include "SpeechFixtures.h"
#include "TestSupport.h"
#include "AnsweringModel.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"

// Last: Xlib's macros clash with the headers above.
#include "DesktopDriving.h"
#include <X11/keysym.h>

using namespace parlwise::test;
using namespace std::chrono_literals;

namespace {



QString historyContaining(const QString& dataHome, const QString& text) {
  QDirIterator it(dataHome + "/Parlwise/history", {"*.md"}, QDir::Files);
  while (it.hasNext()) {
    QFile f(it.next());
    if (f.open(QIODevice::ReadOnly) && QString::fromUtf8(f.readAll()).contains(text)) return f.fileName();
  }
  return {};
}

}  // namespace

TEST(UserRoad, HeldKeyDictatesIntoTheFocusedFieldAndTheHistory) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  TemporaryHome home;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("LANG", "en_US.UTF-8");  // dictation language on first launch
  env.remove("LC_ALL");
  env.remove("LC_MESSAGES");
  const auto refiner = parlwise::LlamaCppCatalog::catalog().front();
  ASSERT_EQ(writeAnsweringModel(refiner.id, ""), "");
  {
    // The paste-last-history hotkey on its default chord, Right Option + 1.
    QDir().mkpath(home.configHome() + "/Parlwise");
    QFile defaults(home.configHome() + "/Parlwise/defaults.json");
    ASSERT_TRUE(defaults.open(QIODevice::WriteOnly));
    defaults.write(QStringLiteral(R"({"hasLaunchedBefore": true, "onboardingCompleted": true, "selectedLanguage": "en", "pasteLastHistoryHotkeyEnabled": true, "useLLMRefinement": true,
                                      "llmRemoveFillers": false, "selectedLLMModelID": "%1"})")
                       .arg(refiner.id)
                       .toUtf8());
  }

  Child app(qEnvironmentVariable("PARLWISE_BINARY_DIR") + "/src/app/parlwise", env);
  ASSERT_TRUE(waitUntil([&] { return app.output.contains("AppleSpeech engine prewarmed"); }, 60s))
      << app.output.constData();
  waitUntil([] { return false; }, 500ms);  // the hotkeys are installed right after

  // A plain QLineEdit: it pastes on Ctrl+V alone, so a chord modifier still held shows.
  Child field(PARLWISE_PASTE_TARGET, QProcessEnvironment::systemEnvironment(), {"--plain"});
  ASSERT_TRUE(waitUntil([&] { return field.output.contains("READY"); }, 10s));

  const auto& sentence = spokenSentences().front();
  sendKey(XK_F5, true);
  waitUntil([] { return false; }, 500ms);
  QByteArray tree;
  runCommand("xwininfo", {"-root", "-tree"}, &tree);
  runCommand("import", {"-window", "root", artifactPath("app/user-road-recording.png")});
  ASSERT_TRUE(playIntoMicrophone(sentence.wav));
  waitUntil([] { return false; }, 300ms);
  sendKey(XK_F5, false);

  const std::optional<QString> arrived = waitForFieldText(field.output, 40s);
  ASSERT_TRUE(arrived) << app.output.constData();
  const QString typed = *arrived;
  EXPECT_TRUE(app.output.contains("LlamaCpp model loaded")) << app.output.constData();
  EXPECT_TRUE(app.output.contains("[llama.cpp] perf:")) << "the dictation went through the model";
  EXPECT_TRUE(tree.contains("(\"parlwise\" \"Parlwise\")")) << "no window of the application was mapped";
  EXPECT_TRUE(waitUntil([&] { return !historyContaining(home.dataHome(), typed.trimmed()).isEmpty(); }, 5s))
      << typed.toStdString();

  const QString once = typed;
  // As a hand does, Right Alt comes up only a moment after the action fired on the 1.
  sendKey(XK_Alt_R, true);
  sendKey(XK_1, true);
  sendKey(XK_1, false);
  waitUntil([] { return false; }, 1500ms);
  sendKey(XK_Alt_R, false);
  EXPECT_TRUE(waitUntil(
      [&] {
        const QString now = lastFieldText(field.output).value_or(QString());
        return now.startsWith(once) && now.mid(once.size()).trimmed() == once.trimmed();
      },
      10s))
      << field.output.constData();
}

// The disk is full before the first dictation (the cache and data folders on a full tmpfs):
// drawing the overlay must not bring the process down, the text is still pasted, and the
// failed history save is reported.
TEST(UserRoad, AFullDiskLosesNoDictation) {
  if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  SmallTmpfs fs(1024 * 1024);
  if (!fs.mounted()) GTEST_SKIP() << qPrintable(fs.failure());
  TemporaryHome home;
  ASSERT_TRUE(home.completeOnboarding());
  QDir().mkpath(fs.path() + "/cache");
  QDir().mkpath(fs.path() + "/data");
  fs.fillUp();
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("LANG", "en_US.UTF-8");
  env.remove("LC_ALL");
  env.remove("LC_MESSAGES");
  env.insert("XDG_CACHE_HOME", fs.path() + "/cache");
  env.insert("XDG_DATA_HOME", fs.path() + "/data");

  Child app(qEnvironmentVariable("PARLWISE_BINARY_DIR") + "/src/app/parlwise", env);
  ASSERT_TRUE(waitUntil([&] { return app.output.contains("AppleSpeech engine prewarmed"); }, 60s))
      << app.output.constData();
  waitUntil([] { return false; }, 500ms);
  Child field(PARLWISE_PASTE_TARGET);
  ASSERT_TRUE(waitUntil([&] { return field.output.contains("READY"); }, 10s));

  sendKey(XK_F5, true);
  waitUntil([] { return false; }, 500ms);
  ASSERT_TRUE(playIntoMicrophone(spokenSentences().front().wav));
  waitUntil([] { return false; }, 300ms);
  sendKey(XK_F5, false);
  EXPECT_TRUE(waitUntil([&] { return field.output.contains("TEXT "); }, 40s)) << app.output.constData();
  EXPECT_TRUE(waitUntil([&] { return app.output.contains("Failed to create history file"); }, 10s))
      << app.output.constData();
  EXPECT_EQ(app.process.state(), QProcess::Running) << app.output.constData();
}
