// The Debug page in the real settings window on the rigs' X server: reached only when the
// window is opened at it, clicked like a person would, with screenshots at the running scale.
#include <QClipboard>
#include <QGuiApplication>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "AnsweringModel.h"
#include "ScriptedSpeechEngine.h"
#include "TestSupport.h"
#include "UiTestSupport.h"
#include "app/hotkeys/HotkeyRecorder.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "diagnostics/ASRMultilingualTestService.h"
#include "dictation/HintPromptService.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "platform/keyevents/X11KeyEventSource.h"
#include "tts/records/TTSWav.h"
#include "refinement/LLMService.h"
#include "coordination/MLXEngineCoordinator.h"
#include "coordination/PresetSwitchService.h"
#include "ui/settings/SettingsWindowController.h"

using namespace parlwise;
using namespace parlwise::ui;
using parlwise::test::click;
using parlwise::test::findItem;
using parlwise::test::screenshot;
using parlwise::test::scrollTo;
using parlwise::test::waitForItem;

namespace {

const QString kModel = "llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M";

// Builds the same services as the window itself, but with a scripted speech engine as the only
// recognition engine, so the recognition test runs without real audio models.
struct Shell {
  test::TemporaryHome home;
  SettingsManager settings;
  AppState state;
  HintPromptService dictionary;
  LLMService llm;
  std::shared_ptr<test::ScriptedSpeechEngine> speech = std::make_shared<test::ScriptedSpeechEngine>();
  ASRBenchmarkService asr{ASRBenchmarkService::Engines{{ASREngine::qwen, speech}}};
  MLXEngineCoordinator mlx{llm, asr};
  PresetSwitchService presets{settings, asr, llm, state, mlx};
  keyevents::X11KeyEventSource keys;
  std::unique_ptr<SettingsWindowController> controller;
  // Counted by the debug page's onboarding callback and checked after the rerun button is clicked.
  int onboardingRestarts = 0;

  // Each call replaces the controller, so the window of an earlier call is destroyed.
  QQuickWindow* open(SettingsSection section) {
    SettingsPageServices pages;
    pages.llm = &llm;
    // Hands the benchmark service and the onboarding callback to the debug page only, leaving
    // other page services unset.
    pages.debug = {&asr, [this] { ++onboardingRestarts; }};
    SettingsServices services{settings, state, dictionary, [this]() -> PresetSwitchService& { return presets; },
                              [this] { return std::make_unique<HotkeyRecorder>(&keys); }, systemPermissionCheck(),
                              [](bool) {}, pages};
    controller = std::make_unique<SettingsWindowController>(std::move(services));
    controller->show(section);
    QQuickWindow* window = controller->window();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    return window;
  }
};

// An absent item yields "<missing name>", so a failed comparison names the item instead of
// dereferencing null.
QString textOf(QQuickWindow* window, const QString& name) {
  QQuickItem* item = waitForItem(window, name);
  return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
}

}  // namespace

TEST(DebugPageWindow, SwitchesTheBenchmarkAndTheRecognitionTestByMouse) {
  // Skipped rather than failed where the rigs' X server is not available.
  if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' X server";
  Shell shell;
  QQuickWindow* window = shell.open(SettingsSection::debug);
  ASSERT_TRUE(waitForItem(window, "rerunOnboarding"));
  // The Debug section has no sidebar entry; opening the window at it is the only way in.
  EXPECT_FALSE(findItem(window, "sidebar_Debug")) << "never listed";
  EXPECT_EQ(textOf(window, "benchmarkModel"), "None");
  // With no model loaded the model label reads "None" and the run button stays disabled.
  EXPECT_FALSE(waitForItem(window, "runBenchmark")->isEnabled());
  EXPECT_EQ(textOf(window, "testInputCount"), "59 chars");
  EXPECT_EQ(textOf(window, "hintWordCount"), "0 words");
  screenshot(window, "debug_page");

  // The first edit of a preset's text turns the picker to "Custom".
  scrollTo(window, "testInput");
  // Scrolled first so the click lands on the field where a person would see it.
  ASSERT_TRUE(click(window, "testInput"));
  // Ctrl+End puts the caret after the last character, so the typed "x" is appended and the count
  // goes from 59 to 60.
  QTest::keyClick(window, Qt::Key_End, Qt::ControlModifier);
  test::typeText(window, "x");
  // The count is polled for up to ten seconds rather than read once after typing.
  EXPECT_TRUE(test::waitUntil([&] { return textOf(window, "testInputCount") == "60 chars"; }, std::chrono::seconds(10)));
  EXPECT_EQ(waitForItem(window, "presetPicker")->property("currentText").toString(), "Custom");

  scrollTo(window, "showArchived");
  ASSERT_TRUE(click(window, "showArchived"));
  // The click is checked through the stored user default, not the checkbox's own state.
  EXPECT_TRUE(test::waitUntil(
      [] { return UserDefaultsStore::shared().boolForKey("showArchivedLLMModels", false); }, std::chrono::seconds(10)));
  scrollTo(window, "rerunOnboarding");
  ASSERT_TRUE(click(window, "rerunOnboarding"));
  // Read right after click, which has already processed pending events, so the callback must have
  // run by then.
  EXPECT_EQ(shell.onboardingRestarts, 1);

  // A model loaded meanwhile enables the run without anything else.
  ASSERT_EQ(test::writeAnsweringModel(kModel, " Ok."), "");
  // Blocks until the load finishes; the label then shows the identifier itself, with nothing else
  // touched in the window.
  test::await(shell.llm.loadModel(kModel, true));
  EXPECT_EQ(textOf(window, "benchmarkModel"), kModel);
  scrollTo(window, "runBenchmark");
  ASSERT_TRUE(click(window, "runBenchmark"));
  // The first result row is waited for, up to waitForItem's thirty seconds.
  ASSERT_TRUE(waitForItem(window, "benchmarkRow0"));
  scrollTo(window, "benchmarkRow0");
  screenshot(window, "debug_benchmark_result");
  scrollTo(window, "copyBenchmark0");
  ASSERT_TRUE(click(window, "copyBenchmark0"));
  // Only the start of the copied report is checked; the model name after it is not.
  EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith("## LLM Benchmark Report\n\n- **Model**: "));

  // The business-style check: whole texts in boxes that hold them, rows one under the other,
  // and copy buttons whose mark the fonts draw.
  scrollTo(window, "runKeigo");
  ASSERT_TRUE(click(window, "runKeigo"));
  // Both the pass rate appearing and the run button being enabled again are required, with up to
  // two minutes allowed.
  ASSERT_TRUE(test::waitUntil([&] { return findItem(window, "keigoPassRate") && findItem(window, "runKeigo")->isEnabled(); },
                              std::chrono::seconds(120)));
  scrollTo(window, "keigoRow0");
  screenshot(window, "debug_keigo_results");
  // Rows and their input boxes are collected from the visible items only, so the rows scrolled out
  // of sight still count as long as they are shown.
  QList<QQuickItem*> rows, inputs;
  for (QQuickItem* item : test::visibleItems(window)) {
    if (item->objectName().startsWith("keigoRow")) rows << item;
    if (item->objectName() == "keigoInput") inputs << item;
  }
  ASSERT_GE(rows.size(), 2);
  ASSERT_EQ(inputs.size(), rows.size());
  // Each row's bottom must lie at or above the next row's top, with half a pixel allowed for
  // rounding.
  for (int i = 0; i + 1 < rows.size(); ++i)
    EXPECT_LE(test::sceneRect(rows[i]).bottom(), test::sceneRect(rows[i + 1]).top() + 0.5) << "row " << i << " overlaps the next";
  // An input box shorter than its content height would cut the text, so its height must reach the
  // content height, within half a pixel.
  for (QQuickItem* input : inputs)
    EXPECT_GE(input->height() + 0.5, input->property("contentHeight").toReal())
        << "cut: " << input->property("text").toString().toStdString();
  // Any character that no installed font draws would be listed here with its code point and its
  // text.
  EXPECT_EQ(test::undrawableCharacters(window), QStringList{});

  // The recognition test over samples on disk and the scripted engine.
  for (const TestLanguage& l : multilingualTestLanguages()) {
    // One sample file is written for each test language so the sample count reads as all generated
    // before the run.
    QFile wav(ASRMultilingualTestService::samplePath(l.code));
    ASSERT_TRUE(wav.open(QIODevice::WriteOnly));
    wav.write(makeWAVData(QByteArray(3200, '\0'), 16000, 1));
  }
  // The scripted engine is given this one transcript; the pass counts below are what the page
  // reports with it.
  shell.speech->answer = QString::fromUtf8("Also heute wollte ich kurz über das gestrige Meeting sprechen");
  // Recognition cannot run until an engine is active, which the next line sets.
  EXPECT_FALSE(waitForItem(window, "runASRTests")->isEnabled()) << "no engine active";
  shell.asr.setActiveEngine(ASREngine::qwen);
  scrollTo(window, "runASRTests");
  EXPECT_EQ(textOf(window, "sampleCount"), "46 / 46 generated");
  ASSERT_TRUE(click(window, "runASRTests"));
  // On failure, the message shows the status text that was actually reached.
  ASSERT_TRUE(test::waitUntil([&] { return textOf(window, "asrStatus") == "Passed: 28 / 46"; }))
      << textOf(window, "asrStatus").toStdString();
  // The pass-rate label must agree with the status line's 28 of 46.
  EXPECT_EQ(textOf(window, "asrPassRate"), "28 / 46  (60%)");
  scrollTo(window, "asrRow_de");
  // Clicking the German row is only checked to succeed; its effect is captured by the screenshot.
  ASSERT_TRUE(click(window, "asrRow_de"));
  screenshot(window, "debug_asr_results");
  scrollTo(window, "clearASR");
  ASSERT_TRUE(click(window, "clearASR"));
  // Clearing removes the results, so the pass-rate item goes away, while the sample files on disk
  // are kept.
  EXPECT_TRUE(test::waitUntil([&] { return !findItem(window, "asrPassRate"); }, std::chrono::seconds(10)));
  EXPECT_EQ(textOf(window, "sampleCount"), "46 / 46 generated") << "the samples stay";
}
