// Selection read-aloud through the real application with the local engine: tiny generated
// synthesis model files lie in the cache folder the application reads, another X client owns
// the selection, and the read-aloud chord is pressed with real key events. The speech must
// reach the speaker, and its WAV must hold one codec window of samples per generated frame.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cmath>

#include "LocalModelCache.h"
#include "PlaybackTestSupport.h"
#include "TestSupport.h"
#include "tts/records/TTSWav.h"
#include "tts/qwen3/Qwen3TTSConfig.h"

// Last: Xlib's macros clash with the headers above.
#include "DesktopDriving.h"
#include <X11/keysym.h>

using namespace parlwise;
using namespace parlwise::test;
using namespace std::chrono_literals;

namespace {

constexpr int kSamplesPerFrame = 1920;
constexpr int kRecordRate = 24000;

QString onlyWavIn(const QString& folder) {
  QDirIterator it(folder, {"*.wav"}, QDir::Files);
  return it.hasNext() ? it.next() : QString();
}

// The frame count the engine reported for its run; -1 when no report arrived.
int reportedFrames(const QByteArray& output) {
  const auto match = QRegularExpression("- audio_tokens: (\\d+)").match(QString::fromUtf8(output));
  return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// The samples at least this loud: the tiny decoder's output is far from silence.
qsizetype loudSamples(const std::vector<float>& samples, float level) {
  return std::count_if(samples.begin(), samples.end(), [level](float x) { return std::fabs(x) >= level; });
}

// The real application with tiny synthesis models in its cache, and another client owning the
// primary selection as a text selected in an editor does.
class SelectionReadAloud : public ::testing::Test {
 protected:
  // `settings`: further members of the user defaults, as JSON text starting with a comma.
  void start(const char* settings = "", const QByteArray& selected = "Hello.") {
    if (!rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
    ASSERT_TRUE(QFile::exists(qEnvironmentVariable("PARLWISE_QWEN3_TOKENIZER_PACKAGE") + "/package.json"))
        << "the Qwen3 tokenizer package is missing";
    // The hotkey reads with the large custom-voice model; the codec's packages sit beside it.
    populateLocalModelCache(home.root() + "/work", {{Qwen3TTSModelSize::large, {}}});
    if (HasFatalFailure()) return;
    QDir().mkpath(home.configHome() + "/Parlwise");
    QFile defaults(home.configHome() + "/Parlwise/defaults.json");
    ASSERT_TRUE(defaults.open(QIODevice::WriteOnly));
    defaults.write(QByteArray(R"({"hasLaunchedBefore": true, "onboardingCompleted": true, "selectedLanguage": "en",
                                 "selectionReadAloudHotkeyEnabled": true)") +
                   settings + "}");
    defaults.close();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("LANG", "en_US.UTF-8");
    env.remove("LC_ALL");
    env.remove("LC_MESSAGES");
    app = std::make_unique<Child>(qEnvironmentVariable("PARLWISE_BINARY_DIR") + "/src/app/parlwise", env);
    ASSERT_TRUE(waitUntil([&] { return app->output.contains("AppleSpeech engine prewarmed"); }, 60s))
        << app->output.constData();
    waitUntil([] { return false; }, 500ms);  // the hotkeys are installed right after

    selection.start("xclip", {"-selection", "primary", "-quiet"});
    ASSERT_TRUE(selection.waitForStarted(5000));
    selection.write(selected);
    selection.closeWriteChannel();
    ASSERT_TRUE(waitUntil(
        [&] {
          QByteArray owned;
          return runCommand("xclip", {"-selection", "primary", "-o"}, &owned) == 0 && owned == selected;
        },
        10s));
  }
  void TearDown() override {
    selection.kill();
    selection.waitForFinished(3000);
  }
  // The default chord, Right Option + 4.
  static void pressReadAloudChord() {
    sendKey(XK_Alt_R, true);
    sendKey(XK_4, true);
    sendKey(XK_4, false);
    sendKey(XK_Alt_R, false);
  }

  TemporaryHome home;
  std::unique_ptr<Child> app;
  QProcess selection;
};

}  // namespace

TEST_F(SelectionReadAloud, TheSelectedTextIsSpokenByTheLocalModel) {
  start();
  if (HasFatalFailure() || IsSkipped()) return;
  SpeakerRecorder speaker(kRecordRate);
  ASSERT_TRUE(speaker.started());
  pressReadAloudChord();

  const QString wavFolder = home.cacheHome() + "/TTS";
  ASSERT_TRUE(waitUntil([&] { return reportedFrames(app->output) >= 0 && !onlyWavIn(wavFolder).isEmpty(); }, 300s))
      << app->output.constData();
  EXPECT_TRUE(app->output.contains("route=local-qwen3-full-quality")) << app->output.constData();
  const int frames = reportedFrames(app->output);
  ASSERT_GT(frames, 0) << app->output.constData();
  QFile wav(onlyWavIn(wavFolder));
  ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
  const QByteArray bytes = wav.readAll();
  ASSERT_EQ(bytes.size(), 44 + 2 * qsizetype(frames) * kSamplesPerFrame) << wav.fileName().toStdString();
  const std::vector<float> written = floatSamplesFromPCM16(bytes.mid(44));

  // The speech plays on the speaker (nearly) to its end.
  const qsizetype loudWritten = loudSamples(written, 0.25f);
  ASSERT_GT(loudWritten, 0);
  EXPECT_TRUE(waitUntil([&] { return loudSamples(speaker.soFar(), 0.25f) >= loudWritten * 9 / 10; }, 120s))
      << "heard " << loudSamples(speaker.soFar(), 0.25f) << " loud samples of " << loudWritten;
}

// A dictation that starts while the selection is still being synthesized ends that read-aloud
// run: its speech must never play into the recording, nor after it.
TEST_F(SelectionReadAloud, ADictationEndsTheReadAloudRunStillSynthesizing) {
  // No start and stop sounds: whatever the speaker plays is the read-aloud speech. A longer
  // text keeps the synthesis running until the key goes down.
  start(R"(, "playSoundFeedback": false)",
        "Read aloud, this paragraph takes the speech model a good while to say, far longer than a "
        "hand needs to reach for the dictation key, so the recording begins while it is still being "
        "made. Nothing of it may then come out of the speakers, neither now nor later on.");
  if (HasFatalFailure() || IsSkipped()) return;
  SpeakerRecorder speaker(kRecordRate);
  ASSERT_TRUE(speaker.started());
  pressReadAloudChord();
  ASSERT_TRUE(waitUntil([&] { return app->output.contains("route=local-qwen3-full-quality"); }, 120s))
      << app->output.constData();

  // The push-to-talk key, held for a short dictation while the synthesis runs.
  sendKey(XK_F5, true);
  waitUntil([] { return false; }, 3s);
  sendKey(XK_F5, false);

  // The run ends with the press; its speech must not come out of the speaker, then or later.
  EXPECT_TRUE(waitUntil([&] { return app->output.contains("[TTS/ReadAloudService] run stopped"); }, 10s));
  waitUntil([&] { return loudSamples(speaker.soFar(), 0.25f) > 0; }, 60s);
  EXPECT_EQ(loudSamples(speaker.soFar(), 0.25f), 0) << app->output.constData();
}
