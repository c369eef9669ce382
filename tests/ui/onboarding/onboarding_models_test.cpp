// The first-run wizard's rules, without a window: steps and when Next is allowed, the model
// preparation, the permission flow on a manual clock, the restore of an early close, and the
// test step's script and score.
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "foundation/AnalyticsService.h"
#include "foundation/SettingsManager.h"
#include "foundation/SpeechAnalyzerSupport.h"
#include "ui/models/ModelsSettingsModel.h"
#include "ui/onboarding/OnboardingWindowController.h"
#include "ui/onboarding/OnboardingWizardModel.h"
#include "ui/onboarding/PermissionsStepModel.h"
#include "ui/onboarding/TestRecordingModel.h"

using namespace parlwise;
using namespace parlwise::ui;

namespace {

// Each expected score matches 100 × (1 − changed characters / reference characters), rounded. The
// newline read as a space is one change in 57: 98.2 gives 98. Adding the two lowercased initials
// makes three changes: 94.7 gives 95. One change in "abcdefgh" gives 87.5, which rounds up to 88.
// An empty reference scores 100 only against an empty text, and a wholly missing transcription
// scores 0.
TEST(TestRecording, ScoreCountsUserPerceivedCharacters) {
  const QString en = sampleScript("en", true);
  ASSERT_EQ(en, "Today is a nice day.\nI'm testing the voice input feature.");
  // The 57 characters checked here are the denominator behind the first two expected scores in the
  // table below.
  EXPECT_EQ(en.size(), 57);
  struct Case {
    QString reference, transcription;
    int score;
  } cases[] = {
      {en, "Today is a nice day. I'm testing the voice input feature.", 98},
      {en, "today is a nice day. i'm testing the voice input feature.", 95},
      {"abcdefgh", "abcdefgX", 88},           // 87.5 rounds away from zero
      {"", "", 100},
      {"", "x", 0},
      {"caf\u00E9", "cafe\u0301", 100},       // canonically equivalent
      {"\U0001F44D\U0001F3FD", "\U0001F44D", 0},  // one character each: a skin tone is part of it
      {"abc", "", 0},
  };
  // The transcription is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(accuracyScore(c.reference, c.transcription), c.score) << c.transcription.toStdString();
}

// An unknown language code gets the English script. Passing false drops the full stop and turns
// the newline into a space, but keeps the apostrophe.
TEST(TestRecording, ScriptsFallBackToEnglishAndKeepTheirMarks) {
  EXPECT_EQ(sampleScript("uk", true), sampleScript("en", true));
  EXPECT_EQ(sampleScript("en", false), "Today is a nice day I'm testing the voice input feature");
  EXPECT_EQ(sampleScript("th", true), QString::fromUtf8("วันนี้อากาศดี\nฉันกำลังทดสอบฟีเจอร์ป้อนข้อมูลด้วยเสียง"));
  EXPECT_EQ(sampleScript("ja", true), QString::fromUtf8("今日はいい天気ですね。\n音声入力機能をテストしています。"));
  // Even without punctuation, the Persian script must keep its U+200C characters, so removing
  // marks cannot strip them.
  EXPECT_TRUE(sampleScript("fa", false).contains(QChar(0x200C)));
}

// Bands shown by the rows: 95 gives the "great" line alone, 90–94 adds the dictionary tip, 70–89
// is "good", and below 70 is "poor". The formatting tip appears only when AI mode is off. Below
// 95, the dictionary tip always comes last.
TEST(TestRecording, TipsFollowTheScore) {
  const QString great = "Great accuracy! Your setup is working well.";
  const QString good = "Good result. The tips below can help improve accuracy further.";
  const QString poor = "Try speaking more clearly and closer to the microphone.";
  const QString formatting = "Enable 'Text Formatting' in settings to auto-correct punctuation and errors.";
  const QString dictionary = "Add frequently used words to the Dictionary in settings for better recognition.";
  struct Case {
    int score;
    bool ai;
    QStringList tips;
  } cases[] = {
      {95, true, {great}},         {94, true, {great, dictionary}}, {90, true, {great, dictionary}},
      {89, true, {good, dictionary}}, {70, false, {good, formatting, dictionary}}, {69, true, {poor, dictionary}},
  };
  // The score is streamed into the message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(accuracyTips(c.score, c.ai), c.tips) << c.score;
}

// The model only reads DictationState, so each setter below changes what it reports with no call
// on the model itself.
TEST(TestRecording, StatusAndTextFollowTheDictation) {
  // The temporary home keeps the SettingsManager's writes away from the real user's settings.
  test::TemporaryHome home;
  SettingsManager settings;
  DictationState state;
  TestRecordingModel model(settings, state, true);
  EXPECT_EQ(model.statusText(), "Ready");
  EXPECT_TRUE(model.tips().isEmpty());
  // Hands-free is checked together with the recording state: the same recording state yields a
  // different text and colour.
  state.setIsHandsFree(true);
  state.setRecordingState(RecordingState::recording);
  EXPECT_EQ(model.statusText(), "Hands-free recording...");
  EXPECT_EQ(model.statusColor(), "purple");
  state.setIsHandsFree(false);
  EXPECT_EQ(model.statusText(), "Recording...");
  state.setRecordingState(RecordingState::transcribing);
  state.setTranscribedText("Today is a nice day.");
  // While transcribing, the text already exists in the state, yet finalText waits for the return
  // to idle.
  EXPECT_EQ(model.finalText(), "");  // only when the dictation has ended
  state.setRecordingState(RecordingState::idle);
  EXPECT_EQ(model.finalText(), "Today is a nice day.");
  state.setTranscribedText("");
  state.setRecordingState(RecordingState::recording);
  state.setRecordingState(RecordingState::idle);
  // The empty text is followed by a full recording-to-idle cycle, so the model sees a finished
  // dictation with nothing in it and keeps the previous result.
  EXPECT_EQ(model.finalText(), "Today is a nice day.");  // a dictation without text keeps the last one
  EXPECT_EQ(model.instruction(), "Hold **F5** to record, release to stop. Or double-tap for hands-free.");
}

// The permission callback reads the fixture's permissions field through this on every poll. Tests
// can therefore change grants after make() and let the manual clock trigger the next poll. The
// loader, by contrast, is set before make() builds the services.
struct WizardFixture : ::testing::Test {
  test::TemporaryHome home;
  SettingsManager settings;
  AppState state;
  ASRBenchmarkService asr;
  AnalyticsService& analytics = AnalyticsService::shared();
  ManualClock clock;
  PermissionState permissions{true, false, true, true};
  // Receives the model identifier to prepare; a test can throw from it to simulate a failed
  // preparation.
  std::function<QCoro::Task<>(const QString&)> loader;
  std::unique_ptr<OnboardingWizardModel> wizard;
  int hotkeySetups = 0, toggleSetups = 0, completions = 0;

  void make() {
    // The platform analyser is switched off before the wizard is built, so preparation starts from
    // the models-page defaults; the AI-mode test turns it on afterwards.
    setSpeechAnalyzerAvailable(false);
    wizard = std::make_unique<OnboardingWizardModel>(OnboardingServices{
        settings, state, asr, analytics, loader, {},
        [this]() -> QCoro::Task<PermissionState> { co_return permissions; }, clock});
    wizard->onRequestHotkeySetup = [this] { ++hotkeySetups; };
    wizard->onRequestToggleLLMSetup = [this] { ++toggleSetups; };
    wizard->onComplete = [this] { ++completions; };
  }
  // Returns null whenever the current step is not the permissions step, which is why the
  // permission-flow test asserts on it first.
  PermissionsStepModel* permissionsStep() { return qobject_cast<PermissionsStepModel*>(wizard->step()); }
};

TEST_F(WizardFixture, NextWaitsForPermissionsThenForTheModelOrItsFailure) {
  permissions.inputMonitoringGranted = false;
  loader = [](const QString&) -> QCoro::Task<> {
    throw std::runtime_error("no engine here");
    co_return;
  };
  make();
  // Lets the wizard's first permission check run, so canProceed reflects the missing
  // input-monitoring grant.
  QCoreApplication::processEvents();
  EXPECT_FALSE(wizard->canProceed());
  // Refused: Next does nothing while a permission is missing, and the step stays at 0.
  wizard->next();
  EXPECT_EQ(wizard->currentStep(), 0);
  permissions.inputMonitoringGranted = true;
  // The login alert has to be dismissed too, and the clock advance lets the next poll see the new
  // grant.
  permissionsStep()->skipLaunchAtLogin();
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(test::waitUntil([&] { return wizard->canProceed(); }));

  // Leaving the permissions step both requests the LLM toggle setup and starts the model load.
  wizard->next();  // starts the preparation; it fails
  EXPECT_EQ(toggleSetups, 1);
  EXPECT_EQ(wizard->currentStep(), 1);
  EXPECT_TRUE(test::waitUntil([&] { return !wizard->asrError().isEmpty(); }));
  // A failed load still unlocks Next, but the following press opens the failure alert instead of
  // moving on.
  EXPECT_TRUE(wizard->canProceed());  // a failure lets the user on, to the alert
  wizard->next();
  EXPECT_TRUE(wizard->showASRFailureAlert());
  EXPECT_EQ(wizard->currentStep(), 1);
  EXPECT_EQ(hotkeySetups, 0);
  // Continuing without formatting turns AI mode off, writes plainText, moves to step 2 and
  // installs the hotkeys, which happens only now.
  wizard->continueWithoutFormatting();
  EXPECT_EQ(wizard->currentStep(), 2);
  EXPECT_FALSE(wizard->useAIMode());
  EXPECT_EQ(settings.selectedMode(), "plainText");
  EXPECT_EQ(hotkeySetups, 1);
  // Going back clears isForward, so the next forward move runs the step's setup again.
  wizard->back();
  EXPECT_EQ(wizard->currentStep(), 1);
  EXPECT_FALSE(wizard->isForward());
  wizard->next();  // AI mode off: on to the test again, hotkeys set up again
  EXPECT_EQ(hotkeySetups, 2);
  EXPECT_EQ(completions, 0);
  // Completion persists only through done(): onComplete runs once here and not on any earlier step
  // change.
  wizard->done();
  EXPECT_TRUE(settings.onboardingCompleted());
  EXPECT_EQ(completions, 1);
}

// The loader stays suspended in 10 ms sleeps on the manual clock until release is set, so the load
// is still running while the test changes the mode.
TEST_F(WizardFixture, ASuccessfulLoadWritesTheBalanceSettingsUnlessAIModeWasTurnedOff) {
  bool release = false;
  QStringList loaded;
  loader = [&](const QString& id) -> QCoro::Task<> {
    loaded << id;
    while (!release) co_await sleepFor(clock, std::chrono::milliseconds(10));
  };
  make();
  QCoreApplication::processEvents();
  permissionsStep()->skipLaunchAtLogin();
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::waitUntil([&] { return wizard->canProceed(); }));
  wizard->next();
  EXPECT_TRUE(wizard->asrLoading());
  EXPECT_FALSE(wizard->canProceed());  // still loading
  // A second preparation request while one is running starts no new load, so the loader has still
  // been called only once.
  wizard->prepareModels();             // while loading: nothing new
  EXPECT_EQ(loaded.size(), 1);
  wizard->setUseAIMode(false);
  // Moving on with AI mode off writes plainText at once, before the load finishes.
  wizard->next();
  EXPECT_EQ(settings.selectedMode(), "plainText");
  release = true;
  // The 20 ms advance wakes the pending 10 ms sleep, which now sees release and lets the load end.
  clock.advance(std::chrono::milliseconds(20));
  EXPECT_TRUE(test::waitUntil([&] { return !wizard->asrLoading(); }));
  EXPECT_EQ(settings.selectedMode(), "plainText");  // the cancelled load changes nothing
  EXPECT_FALSE(settings.useLLMRefinement());
}

TEST_F(WizardFixture, AIModeSetsUpWhatTheModelsPageCallsBalanceEvenWithThePlatformAnalyserPresent) {
  QStringList loaded;
  loader = [&](const QString& id) -> QCoro::Task<> {
    loaded << id;
    co_return;
  };
  make();
  // The desktop's recogniser is there, as it is wherever its English model is installed.
  setSpeechAnalyzerAvailable(true);
  QCoreApplication::processEvents();
  permissionsStep()->skipLaunchAtLogin();
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::waitUntil([&] { return wizard->canProceed(); }));
  wizard->next();
  ASSERT_TRUE(test::waitUntil([&] { return !wizard->asrLoading() && !loaded.isEmpty(); }));
  // Reset immediately, because availability is process-wide and later tests expect it to be off.
  setSpeechAnalyzerAvailable(false);

  // The model balance mode requires is the one prepared, and the settings are balance's own.
  EXPECT_EQ(loaded, QStringList{requiredModelIDs(AppMode::balance).first()});
  const ModeDefaults balance = modeDefaults(AppMode::balance);
  EXPECT_EQ(settings.selectedMode(), "balance");
  EXPECT_EQ(settings.selectedASREngine(), balance.asrEngine);
  EXPECT_EQ(settings.selectedASRModelName(), balance.asrModelName);
  EXPECT_EQ(settings.selectedLLMModelID(), balance.llmModelID.value_or(QString()));
  EXPECT_EQ(settings.useLLMRefinement(), balance.useLLMRefinement);
}

// The formatting error passes through the state's LLM load error once refinement is on, and
// switching AI mode off hides it.
TEST_F(WizardFixture, AFailedFormattingModelIsReportedToTheTestStep) {
  loader = [](const QString&) -> QCoro::Task<> { co_return; };
  make();
  EXPECT_EQ(wizard->formattingError(), "");
  settings.setUseLLMRefinement(true);
  state.setLlmLoadError(QString("HTTP 404 for parlwise-refiner"));
  EXPECT_EQ(wizard->formattingError(), "HTTP 404 for parlwise-refiner");
  wizard->setUseAIMode(false);  // plain dictation asked for no formatting
  EXPECT_EQ(wizard->formattingError(), "");
}

// The snapshot covers eight named settings; restore() returns each of them and leaves every other
// setting as it is.
TEST_F(WizardFixture, EarlyCloseRestoresExactlyTheEightSettings) {
  make();
  const auto before = OnboardingSettingsSnapshot::take(settings);
  settings.setSelectedLanguage("de");
  settings.setHotkeyConfig(HotkeyConfig({97}, "F6"));
  settings.setSelectedMode("plainText");
  settings.setSelectedASREngine("qwen");
  settings.setSelectedASRModelName("m");
  settings.setUseLLMRefinement(true);
  settings.setSelectedLLMModelID("x");
  settings.setLaunchAtLogin(true);
  // Because this setting is outside the snapshot, it keeps "disabled" after restore.
  settings.setHandsFreeMode("disabled");  // not part of the snapshot
  before.restore(settings);
  const auto after = OnboardingSettingsSnapshot::take(settings);
  QStringList names = before.values.keys();
  names.sort();
  EXPECT_EQ(names, (QStringList{"hotkeyConfig", "launchAtLogin", "selectedASREngine", "selectedASRModelName",
                                "selectedLLMModelID", "selectedLanguage", "selectedMode", "useLLMRefinement"}));
  for (const QString& name : names) {
    // Every key must hold a valid value, so the snapshot really captured a value for each setting
    // instead of leaving a key empty.
    EXPECT_TRUE(before.values[name].isValid()) << name.toStdString();
    EXPECT_EQ(after.values[name], before.values[name]) << name.toStdString();
  }
  // The hotkey configuration has to survive a round trip through QVariant, not just compare equal
  // as a variant.
  EXPECT_EQ(settings.hotkeyConfig(), before.values["hotkeyConfig"].value<HotkeyConfig>());
  EXPECT_EQ(settings.handsFreeMode(), "disabled");
}

TEST_F(WizardFixture, PermissionFlowAsksInOrderAndPollsAfterwards) {
  permissions = {false, true, false, false};  // no capture source at all
  make();
  QCoreApplication::processEvents();
  auto* step = permissionsStep();
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->micDenied());
  EXPECT_TRUE(step->instruction().contains("microphone"));
  // The login alert stays hidden until the microphone is granted.
  EXPECT_FALSE(step->showLoginAlert());  // behind the microphone
  permissions = {true, false, false, false};
  // Each clock advance lets the step's polling see the changed grants, moving the flow one request
  // further.
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(test::waitUntil([&] { return step->showLoginAlert(); }));
  step->skipLaunchAtLogin();
  clock.advance(std::chrono::milliseconds(300));
  EXPECT_TRUE(test::waitUntil([&] { return step->instruction() == accessibilityInstructions(); }));
  permissions.accessibilityGranted = true;
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(test::waitUntil([&] { return step->instruction() == inputMonitoringInstructions(); }));
  permissions.inputMonitoringGranted = true;
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(test::waitUntil([&] { return step->sequentialFlowCompleted(); }));
  EXPECT_TRUE(wizard->canProceed());
  // Polling continues after the sequence completes, so withdrawing a grant takes Next away again.
  permissions.micGranted = false;  // withdrawn afterwards: the polling sees it
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(test::waitUntil([&] { return !wizard->canProceed(); }));
  // Skipping the login alert never turns launch-at-login on.
  EXPECT_FALSE(settings.launchAtLogin());  // skipped
}

}  // namespace
