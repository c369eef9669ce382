// The recording coordinator on the Qt event loop with a manual clock: the three recording
// paths with the real capture and the PocketSphinx recogniser on the virtual microphone, a
// scripted own model for the batch path, and presses that abandon a dictation at each wait.
#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <atomic>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <thread>

#include "AudioTestSupport.h"
#include "DictationFixture.h"
#include "ScriptedPasteBackend.h"
#include "SpeechFixtures.h"
#include "dictation/state/FloatingPanelController.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "audio/AppleSpeechAnalyzerService.h"
#include "audio/AppleSpeechService.h"
#include "audio/AudioCaptureService.h"
#include "dictation/CrashRecoveryService.h"
#include "dictation/HintPromptService.h"
#include "dictation/PostProcessingPipeline.h"
#include "dictation/RecordingCoordinator.h"
#include "dictation/TextInjectionService.h"
#include "dictation/TranscriptionHistoryService.h"
#include "dictation/VADService.h"
#include "readaloud/playback/TTSPlayback.h"
#include "refinement/UnavailableRefinementProvider.h"
#include "refinement/UserActivityReceiver.h"

using namespace parlwise;
using namespace parlwise::test;
using namespace std::chrono_literals;

namespace {

// The overlay is the shell's window; here its calls are recorded.
class RecordingPanel : public FloatingPanelController {
 public:
  QStringList calls;
  QStringList toasts;
  bool showing = false;
  void show(FloatingBarMode mode) override {
    calls << QStringLiteral("show:%1").arg(int(mode));
    showing = mode != FloatingBarMode::hidden;
  }
  void hide() override {
    calls << "hide";
    showing = false;
  }
  void hideImmediately() override {
    calls << "close";
    showing = false;
  }
  void showToast(const QString& text, bool) override { toasts << text; }
  void dismissToast() override {}
  bool isShowing() const override { return showing; }
};

// The own model: answers with a fixed text, can fail, or can wait until released.
class ScriptedEngine : public TranscriptionEngine {
 public:
  QString answer = QStringLiteral("scripted dictation");
  std::optional<std::string> error;
  bool holding = false;
  int calls = 0;
  size_t lastSampleCount = 0;
  ASREngine engineType() const override { return ASREngine::qwen; }
  QCoro::Task<> load(QString) override { co_return; }
  void unload() override {}
  QCoro::Task<QString> transcribe(std::vector<float> samples, QString) override {
    ++calls;
    lastSampleCount = samples.size();
    while (holding) co_await QCoro::sleepFor(5ms);
    if (error) throw std::runtime_error(*error);
    QString text = answer;  // co_return moves from what it is given
    co_return text;
  }
};

// Voice activity with scripted answers, optionally blocking its worker until released.
class ScriptedVAD : public SileroVADModel {
 public:
  ScriptedVAD() : SileroVADModel(nullptr) {}
  std::atomic<bool> holding{false};
  std::atomic<bool> entered{false};
  bool speech = true;
  bool fails = false;
  std::vector<float> speechProbabilities(const std::vector<float>& samples) override {
    entered = true;
    while (holding) std::this_thread::sleep_for(1ms);
    if (fails) throw std::runtime_error("vad broke");
    return std::vector<float>(samples.size() / kFrameSamples + 1, speech ? 0.9f : 0.1f);
  }
};

class Activity : public UserActivityReceiver {
 public:
  int active = 0, inactive = 0;
  void markUserActive() override { ++active; }
  void markUserInactive() override { ++inactive; }
};

// A language model that can be held in the middle of a refinement.
class HoldingProvider : public UnavailableRefinementProvider {
 public:
  bool holding = false;
  bool entered = false;
  bool isAvailable() const override { return true; }
  QCoro::Task<QString> refine(QString text, QStringList, QString, LLMRefinementOptions) override {
    entered = true;
    while (holding) co_await QCoro::sleepFor(5ms);
    co_return text;
  }
};

class Playback : public TTSPlayback {
 public:
  void pause() { setState(State::paused); }
};

class Coordinator : public ::testing::Test {
 protected:
  DictationFixture fx;
  SettingsManager& settings = *fx.settings;
  AppState appState;
  AudioCaptureService capture;
  AppleSpeechService speech{Clock::system()};
  AppleSpeechAnalyzerService analyzer{Clock::system()};
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  ASRBenchmarkService asr{ASRBenchmarkService::Engines{{ASREngine::qwen, engine}}};
  RecordingPanel panel;
  HintPromptService dictionary{fx.analytics};
  ScriptedPasteBackend* paste = new ScriptedPasteBackend;
  TextInjectionService injection{std::unique_ptr<PasteBackend>(paste), fx.clock};
  TranscriptionHistoryService history;
  HoldingProvider llm;
  PostProcessingPipeline pipeline{{settings, dictionary, llm, nullptr, injection, history, nullptr, &appState.dictation(),
                                   fx.analytics, fx.clock}};
  CrashRecoveryService recovery{fx.clock};
  Activity activity;
  Playback playback;
  std::shared_ptr<ScriptedVAD> vadModel = std::make_shared<ScriptedVAD>();
  PermissionStatus micStatus = PermissionStatus::granted;
  std::optional<bool> pendingGrant;  // the answer of the permission prompt, once the user gives it
  bool prompted = false;
  std::unique_ptr<RecordingCoordinator> coordinator;

  void SetUp() override {
    if (!rigsAvailable()) GTEST_SKIP() << "needs the sound server";
    appState.setSelectedLanguage("en");
    settings.setUseLLMRefinement(false);
    settings.setCopyToClipboard(false);
    settings.setEnableStyleLearning(false);
    asr.setActiveEngine(ASREngine::qwen);
    settings.setSelectedASREngine("qwen");
  }
  void TearDown() override {
    coordinator.reset();
    QCoreApplication::processEvents();
  }

  void make(bool withVAD = true) {
    RecordingCoordinator::Permissions permissions{
        [this] { return micStatus; },
        [this]() -> QCoro::Task<bool> {
          prompted = true;
          while (!pendingGrant) co_await QCoro::sleepFor(5ms);
          co_return *pendingGrant;
        },
        [] { return true; }};
    coordinator = std::make_unique<RecordingCoordinator>(RecordingCoordinator::Services{
        appState, capture, asr, speech, panel, settings, pipeline, dictionary, activity, nullptr, recovery,
        withVAD ? std::make_shared<VADService>(0.75f, vadModel) : nullptr, fx.analytics, fx.store, playback,
        &analyzer, fx.clock, permissions});
  }

  static const SpokenSentence& sentence() { return spokenSentences().front(); }
  void speak() { ASSERT_TRUE(playIntoMicrophone(sentence().wav)); }
  bool waitFor(const std::function<bool()>& done) { return waitUntil(done, 30s); }
  // Runs the event loop and moves the manual clock along in 1 ms steps (the paste waits on it).
  bool drive(const std::function<bool()>& done) {
    QElapsedTimer real;
    real.start();
    while (!done() && real.elapsed() < 30000) {
      QCoreApplication::processEvents();
      if (done()) break;
      fx.clock.advance(1ms);
    }
    return done();
  }
  bool delivered() { return !fx.events("asr_completed").isEmpty() && !paste->pasted.isEmpty(); }
  bool idle() const { return appState.recordingState() == RecordingState::idle; }
  bool recording() const { return appState.recordingState() == RecordingState::recording; }
  QList<HistoryEntry> historyToday() { return history.entries(fx.clock.wallNow().toLocalTime().date()); }
  QStringList skipped() {
    QStringList reasons;
    for (const auto& e : fx.events("recording_skipped")) reasons << e.value("reason").toString();
    return reasons;
  }
  // A batch dictation of the spoken sentence up to the delivered text (before the 0.8 s hold).
  void dictateUntilDelivered() {
    coordinator->startRecording();
    ASSERT_TRUE(recording());
    speak();
    coordinator->stopRecording();
    ASSERT_TRUE(drive([&] { return appState.transcribedText() == engine->answer; }));
  }
};

TEST(LevelGate, LengthAndLoudnessBoundaries) {
  const float loud = 0.1f;
  struct Case {
    const char* name;
    size_t count;
    float amplitude;
    std::optional<SkipReason> expected;
  } cases[] = {
      {"4799 samples are too short", 4799, loud, SkipReason::tooShort},
      {"4800 samples pass the length test", 4800, loud, std::nullopt},
      {"RMS just under 0.005 is too quiet", 16000, 0.00499f, SkipReason::tooQuiet},
      {"RMS just over 0.005 passes", 16000, 0.00501f, std::nullopt},
      {"silence of any length is too quiet", 160000, 0.0f, SkipReason::tooQuiet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A square wave: its RMS is exactly its amplitude.
    std::vector<float> samples(c.count);
    for (size_t i = 0; i < c.count; ++i) samples[i] = i % 2 ? c.amplitude : -c.amplitude;
    EXPECT_EQ(levelGate(samples), c.expected);
  }
}

TEST_F(Coordinator, BatchDictationIsDeliveredAndHeldBeforeIdle) {
  make();
  playback.pause();
  coordinator->startRecording();
  EXPECT_EQ(playback.state(), TTSPlayback::State::idle);
  EXPECT_TRUE(capture.isRecording());
  EXPECT_EQ(activity.active, 1);
  speak();
  coordinator->stopRecording();
  EXPECT_FALSE(capture.isRecording());
  EXPECT_EQ(appState.recordingState(), RecordingState::transcribing);
  ASSERT_TRUE(drive([&] { return fx.events("recording_completed").size() == 1; }));
  EXPECT_EQ(appState.transcribedText(), engine->answer);
  EXPECT_EQ(paste->pasted, QStringList{engine->answer});
  ASSERT_EQ(historyToday().size(), 1);
  EXPECT_EQ(historyToday()[0].text, engine->answer);
  EXPECT_TRUE(vadModel->entered);

  // The overlay holds the final text for 0.8 s.
  fx.clock.advance(795ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(appState.recordingState(), RecordingState::transcribing);
  EXPECT_FALSE(panel.calls.contains("hide"));
  fx.clock.advance(10ms);
  ASSERT_TRUE(waitFor([&] { return idle(); }));
  EXPECT_EQ(appState.statusMessage(), "Ready");
  EXPECT_EQ(panel.calls.last(), "hide");
  EXPECT_TRUE(capture.hasPrewarmedEngine());

  const auto asrCompleted = fx.events("asr_completed");
  ASSERT_EQ(asrCompleted.size(), 1);
  EXPECT_EQ(asrCompleted[0].value("engine").toString(), "qwen");
  EXPECT_EQ(asrCompleted[0].value("char_count").toInt(), engine->answer.size());
  const auto completed = fx.events("recording_completed");
  ASSERT_EQ(completed.size(), 1);
  EXPECT_EQ(completed[0].value("mode").toString(), "push_to_talk");
  EXPECT_EQ(fx.events("first_recording").size(), 1);
  EXPECT_TRUE(fx.store.boolForKey("firstRecordingCompleted", false));
  EXPECT_FALSE(recovery.currentSession());
}

TEST_F(Coordinator, GateSkipsQuietAndSpeechlessAudioWithoutTheModel) {
  make();
  QTemporaryDir dir;
  const QString silence = dir.filePath("silence.wav");
  ASSERT_EQ(runCommand("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", silence, "trim", "0", "1.5"}), 0);
  coordinator->startRecording();
  ASSERT_TRUE(playIntoMicrophone(silence));
  coordinator->stopRecording();
  ASSERT_TRUE(waitFor([&] { return idle(); }));
  EXPECT_EQ(skipped(), QStringList{"too_quiet"});
  EXPECT_FALSE(vadModel->entered);

  vadModel->speech = false;
  coordinator->startRecording();
  speak();
  coordinator->stopRecording();
  ASSERT_TRUE(waitFor([&] { return idle(); }));
  EXPECT_EQ(skipped(), (QStringList{"too_quiet", "no_speech_vad"}));
  EXPECT_EQ(engine->calls, 0);
  EXPECT_EQ(appState.statusMessage(), "Ready");
  EXPECT_EQ(panel.calls.last(), "hide");

  // A failing voice-activity model only logs: the whole recording is transcribed.
  vadModel->fails = true;
  dictateUntilDelivered();
  EXPECT_EQ(engine->calls, 1);
}

TEST_F(Coordinator, TranscriptionFailureShowsTheUserMessage) {
  make(false);
  engine->error = "ASR model is not loaded.";
  coordinator->startRecording();
  speak();
  coordinator->stopRecording();
  ASSERT_TRUE(waitFor([&] { return idle(); }));
  const QString message = "AI model not ready. Please open Settings > Models to load a model.";
  EXPECT_EQ(appState.statusMessage(), message);
  EXPECT_EQ(panel.toasts, QStringList{message});
  const auto failed = fx.events("recording_failed");
  ASSERT_EQ(failed.size(), 1);
  EXPECT_EQ(failed[0].value("context").toString(), "processing_batch");
  EXPECT_EQ(failed[0].value("error_type").toString(), "runtime_error");
  EXPECT_FALSE(recovery.currentSession());
  // The recording's journal survives the failure for the next start.
  const auto pending = recovery.loadPendingSession();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->engine, "qwen");

  // Without a loaded own model a press only tells the user.
  asr.setActiveEngine(std::nullopt);
  panel.toasts.clear();
  coordinator->startRecording();
  EXPECT_TRUE(idle());
  EXPECT_FALSE(capture.isRecording());
  EXPECT_EQ(panel.toasts, QStringList{message});
}

// A press while the previous dictation is still being finished must not throw it away: it
// is delivered and kept in the history while the new recording runs, and the new recording's
// text follows it.
TEST_F(Coordinator, PressWhileFinishingStillDeliversThePreviousDictation) {
  make();
  struct Case {
    const char* name;
    std::function<void()> holdAt;
    std::function<bool()> reached;
    std::function<void()> release;
  };
  const std::vector<Case> cases = {
      {"during the voice-activity trim", [&] { vadModel->holding = true; }, [&] { return bool(vadModel->entered); },
       [&] { vadModel->holding = false; }},
      {"during transcription", [&] { engine->holding = true; }, [&] { return engine->calls > 0; },
       [&] { engine->holding = false; }},
      {"during post-processing", [&] { llm.holding = true; }, [&] { return llm.entered; },
       [&] { llm.holding = false; }},
      {"during the 0.8 s hold", [] {}, [&] { return appState.transcribedText() == engine->answer; }, [] {}},
  };
  settings.setUseLLMRefinement(true);
  settings.setLlmConvertToKeigo(true);  // more than filler removal: the model is asked
  int delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vadModel->entered = false;
    vadModel->speech = true;
    llm.entered = false;
    engine->calls = 0;
    engine->answer = QStringLiteral("first dictation %1").arg(delivered);
    const QString first = engine->answer;
    c.holdAt();
    coordinator->startRecording();
    speak();
    coordinator->stopRecording();
    ASSERT_TRUE(drive(c.reached));
    const int hidesBefore = panel.calls.count("hide");

    coordinator->startRecording();  // the new press
    ASSERT_TRUE(recording());
    ASSERT_TRUE(recovery.currentSession());
    const QUuid newJournal = recovery.currentSession()->sessionID;
    c.release();
    ASSERT_TRUE(drive([&] { return !historyToday().isEmpty() && historyToday().last().text == first; }));
    fx.clock.advance(2s);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();

    EXPECT_EQ(paste->pasted.last(), first);
    EXPECT_TRUE(recording());
    EXPECT_TRUE(capture.isRecording());
    EXPECT_EQ(panel.calls.count("hide"), hidesBefore);  // the new recording's overlay stays
    ASSERT_TRUE(recovery.currentSession());
    EXPECT_EQ(recovery.currentSession()->sessionID, newJournal);
    // The previous dictation's own journal went with its delivery.
    EXPECT_EQ(QDir(recovery.recoveryDirectory()).entryList({"session-*.json"}, QDir::Files), QStringList{});

    // The new recording delivers after it.
    engine->answer = QStringLiteral("second dictation %1").arg(delivered);
    speak();
    coordinator->stopRecording();
    ASSERT_TRUE(drive([&] { return historyToday().last().text == engine->answer; }));
    fx.clock.advance(1s);
    ASSERT_TRUE(drive([&] { return idle(); }));
    EXPECT_EQ(paste->pasted.mid(paste->pasted.size() - 2), (QStringList{first, engine->answer}));
    delivered += 2;
    EXPECT_EQ(historyToday().size(), delivered);
    EXPECT_FALSE(recovery.currentSession());
  }
}

// A dictation in the background that crashes with the process leaves its own journal, which
// the next start finds beside the new recording's.
TEST_F(Coordinator, PreviousDictationKeepsItsJournalUntilDelivered) {
  make();
  llm.holding = true;
  settings.setUseLLMRefinement(true);
  settings.setLlmConvertToKeigo(true);
  engine->answer = "held in the journal";
  coordinator->startRecording();
  speak();
  coordinator->stopRecording();
  ASSERT_TRUE(drive([&] { return llm.entered; }));
  coordinator->startRecording();
  ASSERT_TRUE(recording());
  const auto journals = recovery.loadPendingJournals();
  ASSERT_EQ(journals.size(), 2u);
  EXPECT_TRUE(journals[0].session.rawText.isEmpty());  // the new recording
  EXPECT_EQ(journals[1].session.rawText, "held in the journal");
  EXPECT_EQ(journals[1].session.stage, RecoveryStage::transcribing);
  llm.holding = false;
  ASSERT_TRUE(drive([&] { return historyToday().size() == 1; }));
  ASSERT_EQ(recovery.loadPendingJournals().size(), 1u);
  vadModel->speech = false;
  coordinator->stopRecording();
  ASSERT_TRUE(drive([&] { return idle(); }));
}

TEST_F(Coordinator, ReleaseStopsThePathThatStartedEvenAfterTheEngineChanged) {
  make();
  coordinator->startRecording();
  ASSERT_TRUE(capture.isRecording());
  settings.setSelectedASREngine("");  // the classic recogniser now, but the capture runs
  speak();
  coordinator->stopRecording();
  EXPECT_FALSE(capture.isRecording());
  ASSERT_TRUE(drive([&] { return !paste->pasted.isEmpty(); }));
  EXPECT_EQ(engine->calls, 1);
}

// Without a usable microphone the press must say so: there is no system prompt to see.
TEST_F(Coordinator, RefusedMicrophoneIsShownAsAToast) {
  micStatus = PermissionStatus::denied;
  pendingGrant = false;
  make();
  coordinator->startRecording();
  ASSERT_TRUE(waitFor([&] { return !panel.toasts.isEmpty(); }));
  EXPECT_EQ(panel.toasts, QStringList{"Microphone permission required"});
  EXPECT_EQ(appState.statusMessage(), "Microphone permission required");
  EXPECT_EQ(appState.micPermission(), PermissionStatus::denied);
  EXPECT_TRUE(idle());
  EXPECT_FALSE(capture.isRecording());
}

TEST_F(Coordinator, PermissionGrantedAfterTheReleaseStartsNothing) {
  micStatus = PermissionStatus::unknown;
  make();
  coordinator->startRecording();
  ASSERT_TRUE(waitFor([&] { return prompted; }));
  EXPECT_TRUE(idle());
  coordinator->stopRecording();  // the key comes up while the prompt is open
  micStatus = PermissionStatus::granted;
  pendingGrant = true;
  ASSERT_TRUE(waitFor([&] { return appState.micPermission() == PermissionStatus::granted; }));
  EXPECT_TRUE(idle());
  EXPECT_FALSE(capture.isRecording());

  // Granted while the key is still held: the recording starts at once.
  micStatus = PermissionStatus::unknown;
  pendingGrant.reset();
  prompted = false;
  appState.setMicPermission(PermissionStatus::unknown);
  coordinator->startRecording();
  ASSERT_TRUE(waitFor([&] { return prompted; }));
  micStatus = PermissionStatus::granted;
  pendingGrant = true;
  ASSERT_TRUE(waitFor([&] { return recording(); }));
  EXPECT_TRUE(capture.isRecording());
  coordinator->stopRecording();
  ASSERT_TRUE(waitFor([&] { return idle(); }));
}

// The platform recognisers capture and recognise themselves; their final text is the raw text.
TEST_F(Coordinator, PlatformPathsDeliverWhatPocketSphinxHeard) {
  for (const char* engineID : {"", "apple_v2"}) {
    SCOPED_TRACE(engineID);
    settings.setSelectedASREngine(engineID);
    settings.setShowStreamingText(true);
    make();
    paste->pasted.clear();
    coordinator->startRecording();
    ASSERT_TRUE(waitFor([&] { return recording(); }));
    // The analyser starts in its own task; let it run before speaking.
    if (QString(engineID) == "apple_v2") {
      ASSERT_TRUE(waitFor([&] { return analyzer.isRunning(); }));
    }
    speak();
    ASSERT_TRUE(waitFor([&] { return !appState.transcribedText().isEmpty(); }));  // partial results
    coordinator->stopRecording();
    ASSERT_TRUE(drive([&] { return idle(); }));
    EXPECT_EQ(engine->calls, 0);
    ASSERT_EQ(paste->pasted.size(), 1);
    EXPECT_FALSE(paste->pasted[0].trimmed().isEmpty());
    EXPECT_EQ(historyToday().last().text, paste->pasted[0]);
    EXPECT_FALSE(analyzer.isRunning());
    EXPECT_FALSE(speech.isRecognizing());
    const auto asrCompleted = fx.events("asr_completed");
    EXPECT_EQ(asrCompleted.last().value("engine").toString(), QString(engineID).isEmpty() ? "apple" : engineID);
    coordinator.reset();
  }
}

// The platform recognisers wait for their final result after the release; a press in that
// wait starts the next recording, and the first one still arrives.
TEST_F(Coordinator, PressDuringTheRecognisersFinalWaitKeepsWhatItHeard) {
  for (const char* engineID : {"", "apple_v2"}) {
    SCOPED_TRACE(engineID);
    settings.setSelectedASREngine(engineID);
    make();
    paste->pasted.clear();
    const int historyBefore = historyToday().size();
    coordinator->startRecording();
    ASSERT_TRUE(waitFor([&] { return recording(); }));
    if (QString(engineID) == "apple_v2") {
      ASSERT_TRUE(waitFor([&] { return analyzer.isRunning(); }));
    }
    speak();
    ASSERT_TRUE(waitFor([&] { return !appState.transcribedText().isEmpty(); }));
    coordinator->stopRecording();
    coordinator->startRecording();  // at once: the recogniser is still in its final wait
    ASSERT_TRUE(waitFor([&] { return recording(); }));
    ASSERT_TRUE(drive([&] { return historyToday().size() == historyBefore + 1; }));
    EXPECT_FALSE(historyToday().last().text.trimmed().isEmpty());
    ASSERT_EQ(paste->pasted.size(), 1);
    EXPECT_TRUE(recording());
    coordinator->stopRecording();
    ASSERT_TRUE(drive([&] { return idle(); }));
    coordinator.reset();
  }
}

// What the default sink plays reaches the microphone, as speakers do on a desk.
class SpeakerIntoMicrophone {
 public:
  SpeakerIntoMicrophone() {
    QByteArray index;
    if (runCommand("pactl", {"load-module", "module-loopback", "source=parlwise_speaker.monitor",
                             "sink=" + qEnvironmentVariable("PARLWISE_TEST_MIC_FEED"), "latency_msec=20"},
                   &index) == 0)
      module_ = QString::fromLatin1(index.trimmed());
  }
  ~SpeakerIntoMicrophone() {
    if (!module_.isEmpty()) runCommand("pactl", {"unload-module", module_});
  }
  bool ok() const { return !module_.isEmpty(); }

 private:
  QString module_;
};

// A quick tap on the default engine with the start sound audible to the microphone: the
// recogniser makes words of the sound, but the dictation must paste and keep nothing.
TEST_F(Coordinator, ShortSilentPressesPasteNothingThoughTheStartSoundIsHeard) {
  // The real voice-activity model, where the application keeps it.
  ASSERT_TRUE(QDir().mkpath(SileroVADModel::cacheDirectory()));
  ASSERT_EQ(runCommand("cp", {"-r", fixture(QStringLiteral("coreml/") + SileroVADModel::kModelFolderName),
                              SileroVADModel::cacheDirectory()}),
            0);
  std::shared_ptr<VADService> realVAD = await(VADService::load(0.75f));
  ASSERT_TRUE(realVAD);
  settings.setSelectedASREngine("");
  settings.setPlaySoundFeedback(true);
  SpeakerIntoMicrophone loop;
  ASSERT_TRUE(loop.ok());
  RecordingCoordinator::Permissions permissions{[] { return PermissionStatus::granted; },
                                                []() -> QCoro::Task<bool> { co_return true; }, [] { return true; }};
  coordinator = std::make_unique<RecordingCoordinator>(RecordingCoordinator::Services{
      appState, capture, asr, speech, panel, settings, pipeline, dictionary, activity, nullptr, recovery, realVAD,
      fx.analytics, fx.store, playback, &analyzer, fx.clock, permissions});
  for (const int ms : {300, 400, 500, 600, 700, 800, 900, 1000}) {
    SCOPED_TRACE(ms);
    coordinator->startRecording();
    ASSERT_TRUE(recording());
    waitUntil([] { return false; }, std::chrono::milliseconds(ms));
    coordinator->stopRecording();
    ASSERT_TRUE(drive([&] { return idle(); }));
  }
  EXPECT_EQ(paste->pasted, QStringList{});
  EXPECT_EQ(historyToday().size(), 0);
}

}  // namespace

TEST(LivePreviewSwitch, OnlyTheValueOneDisables) {
  struct Case {
    const char* value;  // nullptr: unset
    bool disabled;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      qputenv("PARLWISE_DISABLE_LIVE_PREVIEW", c.value);
    } else {
      qunsetenv("PARLWISE_DISABLE_LIVE_PREVIEW");
    }
    EXPECT_EQ(RecordingCoordinator::isLivePreviewDisabled(), c.disabled);
  }
  qunsetenv("PARLWISE_DISABLE_LIVE_PREVIEW");
}

// The preview shows what the classic recogniser hears beside the batch capture; the
// dictation's text is still the own model's.
TEST_F(Coordinator, LivePreviewShowsPartialTextButTheOwnModelDecides) {
  settings.setShowStreamingText(false);
  make();
  coordinator->startRecording();
  EXPECT_TRUE(coordinator->isLivePreviewActive());
  speak();
  ASSERT_TRUE(waitFor([&] { return !appState.streamingText().isEmpty(); }));
  EXPECT_TRUE(appState.transcribedText().isEmpty());
  coordinator->stopRecording();
  EXPECT_FALSE(coordinator->isLivePreviewActive());
  ASSERT_TRUE(drive([&] { return fx.events("recording_completed").size() == 1; }));
  EXPECT_EQ(appState.transcribedText(), engine->answer);
  EXPECT_EQ(paste->pasted, QStringList{engine->answer});
  EXPECT_FALSE(speech.isRecognizing());
}

// A release that comes before the analyser has finished starting: once the start completes,
// the analyser must not go on capturing while the state is idle.
TEST_F(Coordinator, LateAnalyserStartIsStoppedAtOnce) {
  settings.setSelectedASREngine("apple_v2");
  make();
  coordinator->startRecording();
  coordinator->stopRecording();
  ASSERT_TRUE(drive([&] { return idle(); }));
  waitUntil([] { return false; }, 1s);
  EXPECT_TRUE(idle());
  EXPECT_FALSE(analyzer.isRunning());
  EXPECT_TRUE(panel.toasts.isEmpty());  // a quick tap is no failure
  EXPECT_TRUE(fx.events("recording_failed").isEmpty());
}

// A Bluetooth microphone that delivers nothing is only logged; the recording goes on.
TEST_F(Coordinator, SilentBluetoothMicrophoneIsLoggedAfterThreeSeconds) {
  VirtualBluetoothMicrophone headset;
  ASSERT_TRUE(headset.ok());
  settings.setSelectedASREngine("");
  make();
  LogCapture log;
  const QString line = "No audio detected from Bluetooth microphone after 3s";
  coordinator->startRecording();
  ASSERT_TRUE(recording());
  fx.clock.advance(2900ms);
  EXPECT_EQ(log.count(line), 0);
  fx.clock.advance(100ms);
  EXPECT_EQ(log.count(line), 1);
  EXPECT_TRUE(recording());
  coordinator->stopRecording();
  ASSERT_TRUE(drive([&] { return idle(); }));
}
