// The settings window and the first-run window as a person uses them: real windows on the
// rigs' X server, clicked and typed into, keys pressed through XTest, screenshots kept.
#include <QApplication>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <QCoro/QCoroSignal>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "SettingsShell.h"
#include "UiTestSupport.h"
#include "app/hotkeys/HotkeyRecorder.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "dictation/HintPromptService.h"
#include "foundation/AnalyticsService.h"
#include "foundation/LoginItem.h"
#include "foundation/SettingsManager.h"
#include "foundation/SpeechAnalyzerSupport.h"
#include "platform/keyevents/X11KeyEventSource.h"
#include "refinement/LLMService.h"
#include "coordination/MLXEngineCoordinator.h"
#include "coordination/PresetSwitchService.h"
#include "ui/onboarding/OnboardingWindowController.h"
#include "ui/settings/SettingsWindowController.h"

// After Qt: Xlib's macros clash with Qt's names.
#include "DesktopDriving.h"
#include <X11/keysym.h>

using namespace parlwise;
using namespace parlwise::ui;
using parlwise::test::click;
using parlwise::test::findItem;
using parlwise::test::screenshot;
using parlwise::test::waitForItem;

namespace {

// Sends the key down and then up, waiting 30 ms after each, so the application's X key source sees
// two separate events, as it would from a real key press.
void pressKey(KeySym sym) {
  for (bool press : {true, false}) {
    test::sendKey(sym, press);
    QTest::qWait(30);
  }
}

using Shell = test::SettingsShellParts;

// Every test needs the rigs' X server and is skipped without it. The application version is set
// here because the About page shows it; that is where "Ver 1.2.3" comes from.
class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' X server";
    QCoreApplication::setApplicationVersion("1.2.3");
  }
};

// A symbol no installed font draws shows as an empty box.
TEST_F(Windows, EverySymbolIsAGlyphAnInstalledFontDraws) {
  // Builds the icon component on its own and reads its glyphs map, which pairs each icon name with
  // the string that draws it. Every code point of every string must be drawn by at least one
  // installed font family.
  auto engine = makeUiEngine();
  QQmlComponent component(engine.get(), QUrl("qrc:/Parlwise/Ui/SymbolIcon.qml"));
  std::unique_ptr<QObject> icon(component.create());
  ASSERT_TRUE(icon) << component.errorString().toStdString();
  const QVariantMap glyphs = icon->property("glyphs").toMap();
  ASSERT_FALSE(glyphs.isEmpty());
  const QStringList families = QFontDatabase::families();
  // A glyph string of two code points makes two checks. A failure prints the icon name and the
  // code point in upper-case hex, so the code point 10003 prints as U+2713.
  for (auto it = glyphs.cbegin(); it != glyphs.cend(); ++it)
    for (char32_t c : it.value().toString().toUcs4())
      EXPECT_TRUE(std::any_of(families.begin(), families.end(),
                              [&](const QString& family) { return QFontMetrics(QFont(family)).inFontUcs4(c); }))
          << it.key().toStdString() << " U+" << QString::number(c, 16).toUpper().toStdString();
}

// Walks every settings section, records a shortcut through real key presses, and checks that
// showing the window again reuses it or rebuilds it depending on whether it was minimised or
// closed.
TEST_F(Windows, SettingsSectionsOpenAndShortcutsRecordAKey) {
  Shell shell;
  // Recording F6 later depends on the X key event source, which must already be running for the
  // pressed key to reach the recorder.
  ASSERT_TRUE(shell.keys.isRunning());
  SettingsWindowController controller(shell.settingsServices());
  controller.show(SettingsSection::general);
  QQuickWindow* window = controller.window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_EQ(window->title(), "Parlwise Settings");
  // The General page's switch appearing shows that the first section's content has loaded before
  // the sidebar is clicked.
  ASSERT_TRUE(waitForItem(window, "showDockIconSwitch"));
  // Each sidebar item is found by "sidebar_" plus its title. The screenshot name keeps only the
  // title's first word in lower case, so "Learning (Beta)" becomes settings-learning and "Read
  // Aloud (Beta)" becomes settings-read.
  for (const char* title : {"General", "Shortcuts", "Models", "Presets", "Language", "Replacement", "Learning (Beta)",
                            "Read Aloud (Beta)", "History", "Feedback", "About"}) {
    ASSERT_TRUE(click(window, QStringLiteral("sidebar_") + title)) << title;
    EXPECT_EQ(controller.viewModel()->selectedTitle(), title);
    screenshot(window, QStringLiteral("settings-%1").arg(QString(title).section(' ', 0, 0).toLower()));
  }

  ASSERT_TRUE(click(window, "sidebar_Shortcuts"));
  ASSERT_TRUE(click(window, "changeKey_0"));
  ASSERT_TRUE(waitForItem(window, "hotkeyRecorder"));
  screenshot(window, "settings-shortcuts-recording");
  pressKey(XK_F6);
  // The key travels through the X server before the recorder stores it, so the test polls for the
  // change instead of checking at once.
  ASSERT_TRUE(test::waitUntil([&] { return shell.settings.hotkeyConfig().displayName == "F6"; }));
  // The recorder switched recording on when it opened and off once F6 was captured, which gives
  // exactly {true, false}.
  EXPECT_EQ(shell.recordingCalls, (std::vector<bool>{true, false}));

  // A recorder left open when another section is chosen still gives the keys back.
  ASSERT_TRUE(click(window, "switch_2"));
  // switch_2 turns the second shortcut on, and its recorder is then opened with changeKey_2.
  EXPECT_TRUE(shell.settings.toggleLLMHotkeyEnabled());
  ASSERT_TRUE(click(window, "changeKey_2"));
  ASSERT_TRUE(click(window, "sidebar_Presets"));
  // The last two of the new entries are the recorder starting, then stopping when the Presets
  // section is chosen, even though no key was pressed.
  EXPECT_EQ(shell.recordingCalls, (std::vector<bool>{true, false, false, true, false}));
  // With no key pressed, the second shortcut keeps the combination it already had.
  EXPECT_EQ(shell.settings.toggleLLMHotkeyConfig().displayName, "Right Option + F4");

  // A minimised window is brought back, not built again.
  window->showMinimized();
  // The pause gives the window manager time to carry out the minimise before show is called.
  QTest::qWait(200);
  controller.show(SettingsSection::about);
  EXPECT_EQ(controller.window(), window);
  // Showing an existing window does not move it to the requested section; it stays on Presets.
  EXPECT_EQ(controller.viewModel()->selectedTitle(), "Presets");
  window->close();
  controller.show(SettingsSection::about);
  // Once the window is closed, show builds a new window, which opens on the requested section.
  EXPECT_NE(controller.window(), window);
  EXPECT_EQ(controller.viewModel()->selectedTitle(), "About");
}

// Renames, reorders, applies and deletes model presets through the Presets page, checking after
// each step what the settings store holds.
TEST_F(Windows, PresetsRenameReorderAndApply) {
  Shell shell;
  QList<ModelPreset> list;
  for (const char* name : {"Alpha", "Beta", "Gamma"}) {
    ModelPreset p;
    p.id = QUuid::createUuid();
    p.name = name;
    list << p;
  }
  // Only Gamma asks for refinement and keigo with an arbitrary model id, so the three rows differ
  // in what applying them would involve.
  list[2].llmConvertToKeigo = true;
  list[2].useLLMRefinement = true;
  list[2].llmModelID = "unknown/model";
  shell.settings.setModelPresets(list);
  SettingsWindowController controller(shell.settingsServices());
  controller.show(SettingsSection::presets);
  QQuickWindow* window = controller.window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(waitForItem(window, "presetList"));
  screenshot(window, "settings-presets-list");

  ASSERT_TRUE(click(window, "presetEdit_0"));
  ASSERT_TRUE(click(window, "presetName_0"));
  // typeOnKeyboard sends real keystrokes through X, so they reach this window only once it is the
  // active one.
  window->requestActivate();
  ASSERT_TRUE(test::waitUntil([&] { return window->isActive(); }));
  // The field is kept so the test can later confirm that typing did not rebuild the row and
  // replace it.
  QQuickItem* field = findItem(window, "presetName_0");
  // Every key stores the name; the field stays the one typed into, with its focus.
  QTest::keyClick(window, Qt::Key_End);
  test::typeOnKeyboard(" Morning Notes");
  // The name is saved on each key press, not when editing ends.
  EXPECT_EQ(shell.settings.modelPresets()[0].name, "Alpha Morning Notes");
  EXPECT_EQ(findItem(window, "presetName_0"), field);
  EXPECT_TRUE(field->hasActiveFocus());
  EXPECT_EQ(field->property("text").toString(), "Alpha Morning Notes");
  screenshot(window, "settings-presets-renamed");
  // A preset applied elsewhere while typing changes the mark only.
  shell.settings.setActivePresetID(shell.settings.modelPresets()[1].id.toString(QUuid::WithoutBraces).toUpper());
  test::typeOnKeyboard("X");
  EXPECT_EQ(shell.settings.modelPresets()[0].name, "Alpha Morning NotesX");
  shell.settings.setActivePresetID("");
  ASSERT_TRUE(click(window, "presetEdit_0"));  // the check mark ends the editing
  EXPECT_TRUE(test::waitUntil([&] { return !findItem(window, "presetName_0"); }));

  // The last row's handle dragged above the first row.
  QQuickItem* handle = waitForItem(window, "presetHandle_2");
  QQuickItem* top = waitForItem(window, "presetHandle_0");
  ASSERT_TRUE(handle && top);
  // The drag starts at the centre of Gamma's handle and ends 30 px above the top of the first
  // handle, so the drop lands before row 0.
  const QPoint from = handle->mapToScene({handle->width() / 2, handle->height() / 2}).toPoint();
  const QPoint to = top->mapToScene({top->width() / 2, 0}).toPoint() - QPoint(0, 30);
  QTest::mousePress(window, Qt::LeftButton, {}, from);
  // Ten steps with a 10 ms delay each move the mouse gradually. A drag from y=300 to y=50, for
  // example, moves 25 px per step, so the drag starts and passes over each row in between.
  for (int i = 1; i <= 10; ++i) QTest::mouseMove(window, from + (to - from) * i / 10, 10);
  QTest::mouseRelease(window, Qt::LeftButton, {}, to);
  // After the drop the order is Gamma, then the renamed Alpha, then Beta.
  ASSERT_TRUE(test::waitUntil([&] { return shell.settings.modelPresets()[0].name == "Gamma"; }));
  EXPECT_EQ(shell.settings.modelPresets()[1].name, "Alpha Morning NotesX");

  // Applying the second row (plain recogniser, no formatting) needs no download.
  ASSERT_TRUE(click(window, "presetStatus_1"));
  const QString id = shell.settings.modelPresets()[1].id.toString(QUuid::WithoutBraces).toUpper();
  EXPECT_TRUE(test::waitUntil([&] { return shell.settings.activePresetID() == id; }));
  screenshot(window, "settings-presets-applied");

  ASSERT_TRUE(click(window, "presetDelete_0"));
  ASSERT_TRUE(waitForItem(window, "deletePresetConfirm"));
  screenshot(window, "settings-presets-delete");
  ASSERT_TRUE(click(window, "deletePresetConfirm"));
  // Row 0 is Gamma at this point, so after confirming, two presets remain.
  EXPECT_EQ(shell.settings.modelPresets().size(), 2);
}

// Polls the top-level widgets through waitUntil until a visible QFileDialog appears. The import
// and export actions open their dialogs as separate widgets, outside the QML window.
QFileDialog* waitForFileDialog() {
  QFileDialog* dialog = nullptr;
  test::waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if ((dialog = qobject_cast<QFileDialog*>(w)) && dialog->isVisible()) return true;
    return false;
  });
  return dialog;
}

// Adds and edits a replacement pair by typing, then imports and exports a Markdown file through
// the file dialogs and clears the list.
TEST_F(Windows, DictionaryAddsEditsImportsAndExports) {
  Shell shell;
  SettingsWindowController controller(shell.settingsServices());
  controller.show(SettingsSection::replacement);
  QQuickWindow* window = controller.window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(waitForItem(window, "entryCount"));
  screenshot(window, "settings-replacement-empty");

  ASSERT_TRUE(click(window, "addEntry"));
  // The add button should move focus into the new source field. typeText goes to the focused item,
  // so the test waits for that focus before typing.
  ASSERT_TRUE(test::waitUntil([&] {
    QQuickItem* f = findItem(window, "newSource");
    return f && f->hasActiveFocus();
  }));
  test::typeText(window, "teh");
  ASSERT_TRUE(click(window, "newTarget"));
  test::typeText(window, "the");
  screenshot(window, "settings-replacement-adding");
  // Return commits the pair being added; no save button is clicked.
  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_EQ(shell.dictionary.replacements().size(), 1);
  EXPECT_EQ(shell.dictionary.replacements()[0], (ReplacementPair{"teh", "the"}));

  ASSERT_TRUE(click(window, "edit_0"));
  ASSERT_TRUE(click(window, "editTarget"));
  QTest::keyClick(window, Qt::Key_End);
  // End followed by "e" turns the target "the" into "thee".
  test::typeText(window, "e");
  ASSERT_TRUE(click(window, "saveEdit"));
  EXPECT_EQ(shell.dictionary.replacements()[0], (ReplacementPair{"teh", "thee"}));

  const QString in = shell.home.root() + "/import.md";
  // The file holds one new pair and one that equals the existing pair, so after import the list
  // grows from one entry to two, not three.
  ASSERT_TRUE(test::writeFile(in, "# Replacements\n\nwhisper:Whisper\nteh:thee\n"));
  ASSERT_TRUE(click(window, "dictionaryMenu"));
  ASSERT_TRUE(click(window, "importMarkdown"));
  QFileDialog* open = waitForFileDialog();
  ASSERT_TRUE(open);
  // The chosen file as the dialog reports it; the dialog's own widgets are Qt's.
  emit open->fileSelected(in);
  open->close();
  ASSERT_TRUE(test::waitUntil([&] { return shell.dictionary.replacements().size() == 2; }));

  const QString out = shell.home.root() + "/export.md";
  ASSERT_TRUE(click(window, "dictionaryMenu"));
  ASSERT_TRUE(click(window, "exportMarkdown"));
  QFileDialog* save = waitForFileDialog();
  ASSERT_TRUE(save);
  // The save dialog suggests a file name ending in replacements.md.
  EXPECT_TRUE(save->selectedFiles().value(0).endsWith("replacements.md"));
  emit save->fileSelected(out);
  save->close();
  QFile file(out);
  ASSERT_TRUE(test::waitUntil([&] { return file.exists(); }));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The export writes a heading, a blank line, then one source:target line per pair: teh first,
  // then whisper.
  EXPECT_EQ(file.readAll(), QByteArray("# Replacements\n\nteh:thee\nwhisper:Whisper\n"));
  screenshot(window, "settings-replacement-list");

  ASSERT_TRUE(click(window, "dictionaryMenu"));
  ASSERT_TRUE(click(window, "deleteAll"));
  ASSERT_TRUE(click(window, "confirmDeleteAll"));
  EXPECT_TRUE(shell.dictionary.replacements().isEmpty());
}

// Checks the About page's version and its launch-at-login action, then opens the uninstall guide,
// closes it with Escape, and checks that its rows list the folders and files present in the test
// home.
TEST_F(Windows, AboutShowsVersionAndTheUninstallGuideTheRealFolders) {
  Shell shell;
  // The data and config folders are created so the guide has real folders to list.
  QDir().mkpath(shell.home.dataHome() + "/Parlwise");
  QDir().mkpath(shell.home.configHome() + "/Parlwise");
  SettingsWindowController controller(shell.settingsServices());
  controller.show(SettingsSection::about);
  QQuickWindow* window = controller.window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QQuickItem* version = waitForItem(window, "version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->property("text").toString(), "Ver 1.2.3");
  // Launch at login is off in a fresh home: its row is there.
  ASSERT_TRUE(waitForItem(window, "permissionAction_Launch at Login"));
  screenshot(window, "settings-about");
  ASSERT_TRUE(click(window, "permissionAction_Launch at Login"));
  // The click has to turn the setting on and also write the autostart file; the test waits for
  // both.
  EXPECT_TRUE(test::waitUntil([&] { return shell.settings.launchAtLogin() && QFile::exists(loginitem::autostartFilePath()); }));

  // Escape, pressed on the keyboard, closes the guide.
  ASSERT_TRUE(click(window, "uninstallGuideLink"));
  ASSERT_TRUE(waitForItem(window, "reveal_0"));
  pressKey(XK_Escape);
  // Escape goes through X like a real key press, so the test polls until the guide's close button
  // is gone.
  EXPECT_TRUE(test::waitUntil([&] { return !findItem(window, "closeGuide"); })) << "Escape left the guide open";
  ASSERT_TRUE(click(window, "uninstallGuideLink"));
  ASSERT_TRUE(waitForItem(window, "reveal_0"));
  // Rows 1 to 5 are expected to show as not found.
  for (int row = 1; row < 6; ++row) EXPECT_TRUE(findItem(window, QStringLiteral("notFound_%1").arg(row))) << row;
  // The settings file and the autostart entry the click above wrote are listed too.
  EXPECT_TRUE(findItem(window, "reveal_6"));
  EXPECT_TRUE(findItem(window, "reveal_7"));
  QQuickItem* guide = findItem(window, "uninstallGuideContent");
  // Each can be brought into the guide's frame (the list scrolls where the window is short).
  for (const char* name : {"reveal_6", "reveal_7", "closeGuide"}) {
    ASSERT_TRUE(test::scrollTo(window, name)) << name;
    QQuickItem* item = findItem(window, name);
    ASSERT_TRUE(item) << name;
    // Each item's rectangle is mapped into the guide's coordinates after scrolling, and must lie
    // entirely within the guide's bounds.
    const QRectF inGuide = item->mapRectToItem(guide, QRectF(0, 0, item->width(), item->height()));
    EXPECT_TRUE(QRectF(0, 0, guide->width(), guide->height()).contains(inGuide)) << name << " lies inside the guide";
  }
  screenshot(window, "settings-uninstall-guide");
  ASSERT_TRUE(click(window, "closeGuide"));
  EXPECT_TRUE(test::waitUntil([&] { return !findItem(window, "closeGuide"); }));
}

// Queues a migration notice and a legacy cache, then checks that they are shown one after the
// other and that deleting removes the old cache folder.
TEST_F(Windows, NoticesAreShownOnceAndDeleteTheOldCaches) {
  Shell shell;
  const QString old = shell.home.cacheHome() + "/models/owner/old";
  // A file is written so the old cache folder exists on disk and its deletion can be seen.
  ASSERT_TRUE(test::writeFile(old + "/w.gguf"));
  // The legacy entry reports 2,000,000,000 bytes for the folder written above.
  shell.state.setLegacyCacheEntries({{"owner/old", ModelCacheScanner::Kind::llm, old, 2'000'000'000}});
  shell.state.setLegacyCacheModels({{"owner/old", 2'000'000'000}});
  shell.state.setLegacyCacheFound(true);
  shell.state.setPendingMigrationNotice(MigrationNotice::make({}, LLMMigrationEvent::disabledRefinement("a/b")));
  SettingsWindowController controller(shell.settingsServices());
  controller.show(SettingsSection::general);
  QQuickWindow* window = controller.window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  // The migration notice comes first; the legacy prompt only appears after it is dismissed.
  ASSERT_TRUE(waitForItem(window, "migrationOK"));
  screenshot(window, "settings-migration-notice");
  ASSERT_TRUE(click(window, "migrationOK"));
  EXPECT_FALSE(shell.state.pendingMigrationNotice());
  ASSERT_TRUE(waitForItem(window, "legacyDelete"));
  screenshot(window, "settings-legacy-prompt");
  ASSERT_TRUE(click(window, "legacyDelete"));
  EXPECT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(old); }));
  // Deleting marks the cleanup prompt as answered and clears the flag that the cache was found.
  EXPECT_TRUE(shell.settings.legacyCleanupPrompted());
  EXPECT_FALSE(shell.state.legacyCacheFound());
}

using SpeechModelLoad = std::function<QCoro::Task<>(const QString&)>;

// Throws to stand for a speech model that cannot load. The co_return makes the function a
// coroutine, so the exception is held in the task and reaches the code that awaits it.
QCoro::Task<> failingLoad(const QString&) {
  throw std::runtime_error("The speech-recognition engines are not part of this build.");
  co_return;
}

// A load that succeeds when the gate fires.
QCoro::Task<> loadAfter(QTimer* gate, bool* ended) {
  // The load stays pending until the gate's timeout fires; only then does it mark itself ended and
  // finish without error.
  co_await qCoro(gate, &QTimer::timeout);
  *ended = true;
}

// The members are built in declaration order: shell and loader exist before the controller, which
// is given references to them. The three counters record how often the controller calls each
// callback.
struct Onboarding {
  Shell shell;
  SpeechModelLoad loader;
  OnboardingWindowController controller;
  int completions = 0, terminations = 0, hotkeySetups = 0;
  explicit Onboarding(SpeechModelLoad load = failingLoad)
      : loader(std::move(load)),
        controller{OnboardingServices{shell.settings, shell.state, shell.asr, AnalyticsService::shared(), loader,
                                      shell.recorders(), systemPermissionCheck(), Clock::system()}} {
    // The speech analyzer is switched off, so the wizard has to use the loader passed in.
    setSpeechAnalyzerAvailable(false);
    controller.onComplete = [this] { ++completions; };
    controller.onRequestHotkeySetup = [this] { ++hotkeySetups; };
    controller.terminate = [this] { ++terminations; };
  }
};

TEST_F(Windows, FirstStartWalksThroughTheWizard) {
  Onboarding o;
  o.controller.show();
  QQuickWindow* window = o.controller.window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_EQ(window->title(), "Parlwise Setup");
  // The wizard window is 640 px wide.
  EXPECT_EQ(window->width(), 640);
  // The rigs grant the three permissions; launch at login is asked.
  ASSERT_TRUE(waitForItem(window, "loginSkip"));
  screenshot(window, "onboarding-1-login-question");
  ASSERT_TRUE(click(window, "loginSkip"));
  QQuickItem* next = waitForItem(window, "next");
  // Next is only enabled once the permission checks have finished.
  ASSERT_TRUE(test::waitUntil([&] { return next->isEnabled(); }));
  screenshot(window, "onboarding-1-permissions");
  ASSERT_TRUE(click(window, "next"));

  ASSERT_TRUE(test::waitUntil([&] { return o.controller.wizard()->currentStep() == 1; }));
  ASSERT_TRUE(waitForItem(window, "changeHotkey"));
  // The wizard's second step loads a speech model. failingLoad makes that load fail, and the
  // failure shows up as asrError.
  ASSERT_TRUE(test::waitUntil([&] { return !o.controller.wizard()->asrError().isEmpty(); }));
  screenshot(window, "onboarding-2-model-failed");
  ASSERT_TRUE(click(window, "changeHotkey"));
  ASSERT_TRUE(waitForItem(window, "hotkeyRecorder"));
  pressKey(XK_F7);
  ASSERT_TRUE(test::waitUntil([&] { return o.shell.settings.hotkeyConfig().displayName == "F7"; }));
  screenshot(window, "onboarding-2-basic-settings");
  // With formatting on, Next raises the alert about the failed model.
  ASSERT_TRUE(click(window, "next"));
  ASSERT_TRUE(waitForItem(window, "continueWithoutFormatting"));
  screenshot(window, "onboarding-2-model-alert");
  ASSERT_TRUE(click(window, "continueWithoutFormatting"));
  ASSERT_TRUE(test::waitUntil([&] { return o.controller.wizard()->currentStep() == 2; }));
  ASSERT_TRUE(waitForItem(window, "done"));
  // Changing the hotkey in the wizard asks the application to set up the hotkey exactly once.
  EXPECT_EQ(o.hotkeySetups, 1);
  // Continuing without formatting saves the plain-text mode.
  EXPECT_EQ(o.shell.settings.selectedMode(), "plainText");

  QQuickItem* script = waitForItem(window, "script");
  EXPECT_EQ(script->property("text").toString(), "Today is a nice day I'm testing the voice input feature");
  // A recording cycle is simulated through the shared dictation state: recording, then a
  // transcript, then idle.
  DictationState& dictation = o.shell.state.dictation();
  dictation.setRecordingState(RecordingState::recording);
  dictation.setTranscribedText("today is a nice day i'm testing the voice input feature");
  dictation.setRecordingState(RecordingState::idle);
  QQuickItem* accuracy = waitForItem(window, "accuracy");
  ASSERT_TRUE(accuracy);
  // The wizard compares the transcript with the script, and this pair scores 96%.
  EXPECT_EQ(accuracy->property("text").toString(), "Accuracy: 96%");
  screenshot(window, "onboarding-3-test-recording");
  QTest::keyClick(window, Qt::Key_Return);  // Done is the default button
  ASSERT_TRUE(test::waitUntil([&] { return o.completions == 1; }));
  EXPECT_TRUE(o.shell.settings.onboardingCompleted());
  // Completing the wizard does not call terminate.
  EXPECT_EQ(o.terminations, 0);
}

// Closing the wizard before it finishes undoes what the wizard wrote, such as launch at login and
// the mode, and asks the application to quit.
TEST_F(Windows, ClosingTheWizardEarlyRestoresTheSettingsAndQuits) {
  Onboarding o;
  const QString modeBefore = o.shell.settings.selectedMode();
  o.controller.show();
  QQuickWindow* window = o.controller.window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(click(window, "loginEnable"));
  EXPECT_TRUE(o.shell.settings.launchAtLogin());
  ASSERT_TRUE(test::waitUntil([&] { return waitForItem(window, "next")->isEnabled(); }));
  ASSERT_TRUE(click(window, "next"));
  ASSERT_TRUE(test::waitUntil([&] { return !o.controller.wizard()->asrError().isEmpty(); }));
  // Turning formatting off sets useAIMode to false, so Next writes plain-text settings without
  // showing the model alert.
  ASSERT_TRUE(click(window, "textFormatting"));
  ASSERT_TRUE(test::waitUntil([&] { return !o.controller.wizard()->useAIMode(); }));
  ASSERT_TRUE(click(window, "next"));  // plain-text settings written
  ASSERT_TRUE(test::waitUntil([&] { return o.controller.wizard()->currentStep() == 2; }));
  EXPECT_EQ(o.shell.settings.selectedMode(), "plainText");
  // Hands-free mode is changed from outside the wizard, so closing must keep it and undo only what
  // the wizard itself wrote.
  o.shell.settings.setHandsFreeMode("disabled");
  window->close();
  EXPECT_EQ(o.terminations, 1);
  EXPECT_EQ(o.completions, 0);
  EXPECT_FALSE(o.shell.settings.launchAtLogin());
  EXPECT_EQ(o.shell.settings.selectedMode(), modeBefore);
  EXPECT_EQ(o.shell.settings.handsFreeMode(), "disabled");
}

// The gate holds the model load open until after the window has been closed. The test then checks
// that the late completion leaves the speech engine, model and refinement settings as they were.
TEST_F(Windows, AModelLoadThatFinishesAfterAnEarlyCloseChangesNoSetting) {
  QTimer gate;
  gate.setSingleShot(true);
  bool loadEnded = false;
  Onboarding o([&](const QString&) { return loadAfter(&gate, &loadEnded); });
  const QString engineBefore = o.shell.settings.selectedASREngine();
  const QString modelBefore = o.shell.settings.selectedASRModelName();
  const QString refinerBefore = o.shell.settings.selectedLLMModelID();
  const bool refinementBefore = o.shell.settings.useLLMRefinement();
  o.controller.show();
  QQuickWindow* window = o.controller.window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(click(window, "loginSkip"));
  ASSERT_TRUE(click(window, "next"));
  // The close must happen while the load is still running, so the test waits for asrLoading first.
  ASSERT_TRUE(test::waitUntil([&] { return o.controller.wizard()->asrLoading(); }));
  window->close();
  EXPECT_EQ(o.terminations, 1);

  // A zero-length single-shot timer fires on the next event loop pass and lets the load finish.
  gate.start(0);
  // The test waits both for the load to end and for the wizard to stop showing it as loading, so
  // any late write would already have happened before the settings are compared.
  ASSERT_TRUE(test::waitUntil([&] { return loadEnded && !o.controller.wizard()->asrLoading(); }));
  EXPECT_EQ(o.shell.settings.selectedASREngine(), engineBefore);
  EXPECT_EQ(o.shell.settings.selectedASRModelName(), modelBefore);
  EXPECT_EQ(o.shell.settings.selectedLLMModelID(), refinerBefore);
  EXPECT_EQ(o.shell.settings.useLLMRefinement(), refinementBefore);
}

}  // namespace
