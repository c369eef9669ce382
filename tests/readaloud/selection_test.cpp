// Selection read-aloud under the X server: text selected in another X client (PRIMARY) is read
// with the local engine while the clipboard stays as it was; the toasts follow the run.
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "ScriptedTTSEngines.h"
#include "TestSupport.h"
#include "dictation/state/DictationState.h"
#include "foundation/UserDefaultsStore.h"
#include "readaloud/playback/TTSPlayback.h"
#include "readaloud/selection/SelectionReadAloudCoordinator.h"
#include "readaloud/selection/SelectionSource.h"

using namespace parlwise;

namespace {

// An X client that owns a selection with `text` until it is destroyed.
class SelectionOwner {
 public:
  // Runs xclip in the foreground with -quiet, so the process itself holds the selection for as
  // long as it lives, and the destructor's kill is what releases it.
  SelectionOwner(const char* selection, const QString& text) {
    process_.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QString::fromLatin1(selection),
                                             QStringLiteral("-quiet")});
    process_.waitForStarted(10000);
    process_.write(text.toUtf8());
    // Closing the write channel ends xclip's input, after which it takes the selection; with an
    // empty text the wait that follows ends at the first read that gives back nothing.
    process_.closeWriteChannel();
    // Owned once another client can read it back.
    test::waitUntil([&] { return read(selection) == text; }, std::chrono::seconds(20));
  }
  // Killing xclip ends its ownership, so an owner made in one test never serves text to the next;
  // the wait reaps the process before the QProcess member is destroyed.
  ~SelectionOwner() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  // Read by another client, with the event loop running: the owner may be this process.
  static QString read(const char* selection) {
    // A fresh xclip -o per call; the wait spins the event loop for up to 10 s until it exits, and
    // whatever it wrote to standard output by then is the result.
    QProcess reader;
    reader.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                           QString::fromLatin1(selection)});
    test::waitUntil([&] { return reader.state() == QProcess::NotRunning; }, std::chrono::seconds(10));
    return QString::fromUtf8(reader.readAllStandardOutput());
  }

 private:
  QProcess process_;
};

// One call of a toast hook; a default value stands for a dismissal, and the defaulted == compares
// both fields so whole sequences can be checked with EXPECT_EQ.
struct Toast {
  QString message;  // empty: dismissed
  bool spinner = false;
  bool operator==(const Toast&) const = default;
};

// GoogleTest finds this for failure messages, so a mismatched sequence prints each toast as its
// text or <dismissed>, with a spinner mark.
void PrintTo(const Toast& t, std::ostream* os) {
  *os << (t.message.isEmpty() ? std::string("<dismissed>") : t.message.toStdString()) << (t.spinner ? " (spinner)" : "");
}

class SelectionReadAloud : public ::testing::Test {
 protected:
  // Both hooks append to toasts in call order, a dismissal as an empty Toast.
  void SetUp() override {
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the X server and sound server of the rigs";
    coordinator.onToastRequest = [this](const QString& m, bool spinner) { toasts.push_back({m, spinner}); };
    coordinator.onToastDismiss = [this] { toasts.push_back({}); };
  }
  // Puts stub model and codec weights into the scripted repository folders so the local model
  // counts as present; a failed ASSERT here returns only from this helper.
  void installModel() {
    const QString model = scripted.repoFolder("Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice");
    ASSERT_TRUE(test::writeCheckpointStub(model));
    ASSERT_TRUE(test::writeSafetensorsStub(scripted.repoFolder("Qwen/Qwen3-TTS-Tokenizer-12Hz") + "/model.safetensors"));
  }
  bool sawToast(const QString& message) const {
    return std::any_of(toasts.begin(), toasts.end(), [&](const Toast& t) { return t.message == message; });
  }

  // Members are built in declaration order and later ones take earlier ones by reference, so
  // moving one above what it needs would hand it an unbuilt object.
  QTemporaryDir dir;
  UserDefaultsStore store{dir.filePath("defaults.json")};
  TTSPlayback playback{store};
  test::ScriptedTTSEngines scripted;
  TTSReadAloudService service{scripted.engines(), playback, store};
  DictationState dictation;
  SelectionReadAloudCoordinator coordinator{dictation, service, playback, SelectionSource::system()};
  std::vector<Toast> toasts;
};

}  // namespace

TEST_F(SelectionReadAloud, ReadsThePrimarySelectionAndLeavesTheClipboard) {
  installModel();
  SelectionOwner clipboard("clipboard", QStringLiteral("clipboard secret"));
  SelectionOwner primary("primary", QStringLiteral("  Selected words in another window.\n"));
  toasts.clear();
  coordinator.readSelectionAloud();
  ASSERT_TRUE(test::waitUntil([&] { return !scripted.localEngines.empty() && !scripted.localEngines[0]->requests.empty(); }));
  const TTSRequest& asked = scripted.localEngines[0]->requests[0];
  // The spaces and trailing newline around the selection are trimmed; language, voice and model
  // size are not set by this test, so they are what the coordinator picks on a fresh store.
  EXPECT_EQ(asked.text, "Selected words in another window.");
  EXPECT_EQ(asked.language, "ja");
  EXPECT_EQ(asked.voice, QStringLiteral("serena"));
  EXPECT_EQ(scripted.localEngines[0]->modelSize(), Qwen3TTSModelSize::large);

  // The toasts go through the whole read-aloud, and end dismissed once the audio has played.
  ASSERT_TRUE(test::waitUntil([&] { return !coordinator.isHotkeyInitiated(); }));
  // Two synthesizing toasts in a row are part of the expected run; the last entry is the dismissal
  // from onToastDismiss.
  const std::vector<Toast> expected{{"Loading AI model...", true},
                                    {"Synthesizing…", true},
                                    {"Synthesizing…", true},
                                    {"Reading aloud…", true},
                                    {}};
  EXPECT_EQ(toasts, expected);
  EXPECT_EQ(SelectionOwner::read("clipboard"), "clipboard secret");
}

TEST_F(SelectionReadAloud, NoSelectionNeverReadsTheOldClipboard) {
  installModel();
  SelectionOwner clipboard("clipboard", QStringLiteral("password123"));
  // PRIMARY is empty and no window takes the synthetic copy.
  SelectionOwner primary("primary", QString());
  toasts.clear();
  coordinator.readSelectionAloud();
  ASSERT_TRUE(test::waitUntil([&] { return sawToast("No text selected"); }, std::chrono::seconds(20)));
  // No local engine was created, and the older clipboard text was never taken for the selection.
  EXPECT_TRUE(scripted.localEngines.empty());
  EXPECT_EQ(SelectionOwner::read("clipboard"), "password123");
}

// The paste-target helper prints READY once its field exists and a TEXT line with the field's
// contents in hex after each change; the handler below turns those into ready and fieldText.
TEST_F(SelectionReadAloud, WithoutPrimaryACopyFromTheFrontWindowIsReadAndTheClipboardPutBack) {
  installModel();
  QProcess field;
  bool ready = false;
  QString fieldText;
  QObject::connect(&field, &QProcess::readyReadStandardOutput, [&] {
    while (field.canReadLine()) {
      const QByteArray line = field.readLine().trimmed();
      if (line == "READY") ready = true;
      if (line.startsWith("TEXT ")) fieldText = QString::fromUtf8(QByteArray::fromHex(line.mid(5)));
    }
  });
  field.start(QStringLiteral(PARLWISE_PASTE_TARGET));
  ASSERT_TRUE(test::waitUntil([&] { return ready; }, std::chrono::seconds(30)));
  // xdotool types into the focused window; the wait on fieldText proves the keystrokes reached the
  // helper's field.
  ASSERT_EQ(test::runCommand(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("Copied words")}), 0);
  ASSERT_TRUE(test::waitUntil([&] { return fieldText == "Copied words"; }));
  test::runCommand(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+a")});
  // The window's selection is not in PRIMARY: only the copy can find it.
  SelectionOwner primary("primary", QString());
  // Both owners are made after the select-all, so PRIMARY is empty and the clipboard holds a known
  // value the copy must put back.
  SelectionOwner clipboard("clipboard", QStringLiteral("clipboard secret"));
  coordinator.readSelectionAloud();
  ASSERT_TRUE(test::waitUntil([&] { return !scripted.localEngines.empty() && !scripted.localEngines[0]->requests.empty(); },
                              std::chrono::seconds(30)));
  EXPECT_EQ(scripted.localEngines[0]->requests[0].text, "Copied words");
  EXPECT_EQ(SelectionOwner::read("clipboard"), "clipboard secret");
  field.kill();
  field.waitForFinished(5000);
}

TEST_F(SelectionReadAloud, RefusalsAndFailures) {
  // During a dictation.
  dictation.setRecordingState(RecordingState::recording);
  // The recording refusal comes within the call, so it is checked with no wait and carries no
  // spinner.
  coordinator.readSelectionAloud();
  EXPECT_EQ(toasts.back(), (Toast{"Can't read aloud while recording", false}));
  dictation.setRecordingState(RecordingState::idle);

  // Without the local model on disk.
  SelectionOwner primary("primary", QStringLiteral("Read this."));
  toasts.clear();
  coordinator.readSelectionAloud();
  ASSERT_TRUE(test::waitUntil([&] { return toasts.size() >= 2; }));
  EXPECT_EQ(toasts[0], (Toast{"Loading AI model...", true}));
  EXPECT_EQ(toasts[1], (Toast{"Local TTS model is not loaded. Please load the model first.", false}));
  EXPECT_FALSE(coordinator.isHotkeyInitiated());
  EXPECT_TRUE(scripted.localEngines.empty());

  // A failure of a synthesis the Read Aloud tab started is shown too.
  toasts.clear();
  // A run started on the service itself, not by the coordinator, also ends in a failure toast.
  service.speak(TTSRequest{QStringLiteral("Tab text."), QStringLiteral("en"), {}, {}, {}},
                TTSReadAloudService::EngineKind::local);
  ASSERT_TRUE(test::waitUntil([&] { return service.phase() == TTSReadAloudService::Phase::failed; }));
  EXPECT_EQ(toasts.back(),
            (Toast{"Read Aloud failed: Local TTS model is not loaded. Please load the model first.", false}));

}

TEST_F(SelectionReadAloud, AFailedPreparationIsShown) {
  installModel();
  scripted.failPrepare = true;
  SelectionOwner primary("primary", QStringLiteral("Read this."));
  coordinator.readSelectionAloud();
  // The expected text is built from the same error the scripted engine throws, so its wording is
  // not copied here.
  const QString failure = TTSError::engineUnavailable(QStringLiteral("weights missing")).description();
  ASSERT_TRUE(test::waitUntil([&] { return sawToast("Read Aloud failed: " + failure); }, std::chrono::seconds(20)));
  EXPECT_FALSE(coordinator.isHotkeyInitiated());
}

TEST_F(SelectionReadAloud, StoppingThePlaybackDismissesTheToast) {
  installModel();
  SelectionOwner primary("primary", QStringLiteral("A longer text that is read aloud for a while."));
  coordinator.readSelectionAloud();
  ASSERT_TRUE(test::waitUntil([&] { return playback.state() == TTSPlayback::State::playing; }));
  // The toast changes within pause and stop themselves, so neither is awaited.
  playback.pause();
  EXPECT_EQ(toasts.back(), (Toast{"Read Aloud paused", true}));
  playback.stop();
  EXPECT_EQ(toasts.back(), Toast{});
  EXPECT_FALSE(coordinator.isHotkeyInitiated());
}
