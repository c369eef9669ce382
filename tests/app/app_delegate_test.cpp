// The composed shell in this process on the rigs' desktop: start-up, the dictation and action
// hotkeys typed with XTest, the quick dictionary panel, and a start without any key source.
#include <QClipboard>
#include <QDate>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include "ScriptedSpeechEngine.h"
#include "TestSupport.h"
#include "app/AppDelegate.h"
#include "app/dictionary/QuickDictionaryPanelController.h"
#include "app/hotkeys/HotkeyManager.h"
#include "app/menu/MenuBarMenu.h"
#include "app/overlay/QuickFloatingPanelController.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "dictation/CrashRecoveryService.h"
#include "dictation/HintPromptService.h"
#include "dictation/TranscriptionHistoryService.h"
#include "foundation/SettingsManager.h"
#include "platform/keyevents/OpenKeyEventSource.h"
#include "platform/keyevents/X11KeyEventSource.h"

// After Qt: Xlib defines macros that clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace parlwise;

namespace {

// Each call opens its own display connection for one fake event, and closing it sends the queued
// request. Press and release are separate calls so a test can hold a key between them.
void tap(KeySym sym, bool press) {
  Display* dpy = XOpenDisplay(nullptr);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), press, 0);
  XCloseDisplay(dpy);
}

// The real X11 key source is used, so hotkeys arrive as XTest events through the X server.
// startRecording and stopRecording are swapped for counters, so no audio is captured. F5 is never
// configured here: the test relies on it being the push-to-talk key the settings start with.
TEST(AppDelegate, StartsUpAndDrivesDictationAndActionsFromHotkeys) {
  if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' desktop";
  test::TemporaryHome home;
  AppDelegate delegate(std::make_unique<keyevents::X11KeyEventSource>());
  int starts = 0, stops = 0;
  delegate.startRecording = [&] { ++starts; };
  delegate.stopRecording = [&] { ++stops; };
  auto& settings = delegate.settings();
  settings.setOnboardingCompleted(true);
  settings.setToggleLLMHotkeyEnabled(true);
  // Each action hotkey needs both its switch and a config. They are written before
  // applicationDidFinishLaunching because the hotkey managers are built from the settings during
  // start-up.
  settings.setToggleLLMHotkeyConfig({{97}, "F6"});
  settings.setQuickDictionaryHotkeyEnabled(true);
  settings.setQuickDictionaryHotkeyConfig({{98}, "F7"});
  settings.setPasteLastHistoryHotkeyEnabled(true);
  settings.setPasteLastHistoryHotkeyConfig({{100}, "F8"});
  // std::nullopt means start-up goes on to run normally. The benchmark switch further down returns
  // an exit status (1) instead.
  ASSERT_EQ(delegate.applicationDidFinishLaunching({"parlwise"}), std::nullopt);
  // Initialisation finishes asynchronously. waitUntil keeps the event loop running until the state
  // reports it.
  ASSERT_TRUE(test::waitUntil([&] { return delegate.appState().isInitialized(); }));
  EXPECT_EQ(delegate.appState().statusMessage(), "Ready");
  EXPECT_TRUE(delegate.menu()->trayIcon()->isVisible());
  // A running detector shows that the X11 key source started. Without it, none of the key taps
  // below would reach the managers.
  ASSERT_TRUE(delegate.hotkeyManager() && delegate.hotkeyManager()->detector()->isRunning());

  tap(XK_F5, true);
  ASSERT_TRUE(test::waitUntil([&] { return starts == 1; }));
  test::waitUntil([] { return false; }, std::chrono::milliseconds(450));  // held past a tap
  tap(XK_F5, false);
  // A single stop after the release shows that releasing the held key ended the push-to-talk
  // recording.
  EXPECT_TRUE(test::waitUntil([&] { return stops == 1; }));

  tap(XK_F6, true);
  tap(XK_F6, false);
  // The refinement setting starts off in a fresh home, so a true value shows that F6 flipped it
  // once. The toast then names the new state.
  ASSERT_TRUE(test::waitUntil([&] { return settings.useLLMRefinement(); }));
  QQuickWindow* toast = delegate.floatingPanel().toastPanel();
  ASSERT_NE(toast, nullptr);
  EXPECT_EQ(delegate.floatingPanel().toastModel().text(), "Text Formatting: ON");

  // A fresh home has no transcription history, so the paste-last-history hotkey can only report
  // that there is nothing to paste.
  tap(XK_F8, true);
  tap(XK_F8, false);
  EXPECT_TRUE(test::waitUntil([&] { return delegate.floatingPanel().toastModel().text() == "No history"; }));

  // The selected text becomes the panel's "Before"; saving stores the pair in the dictionary
  // file, and a pair the file could not hold is refused with its reason.
  struct Registration {
    // The text put into the X primary selection, which the panel is expected to show as its
    // "Before".
    const char* selected;
    const char* target;
    const char* toast;
    // Whether the pair must end up in the dictionary file. Only the first entry is stored; the
    // second is refused because of its colon.
    bool stored;
  } registrations[] = {{"teh", "the", "Registered: teh → the", true},
                       {"re:", "regarding", "The text to replace can't contain a colon (\":\").", false}};
  for (const auto& r : registrations) {
    // The Selection clipboard is the X primary selection, which is where the F7 hotkey takes the
    // "selected text" from.
    QGuiApplication::clipboard()->setText(r.selected, QClipboard::Selection);
    tap(XK_F7, true);
    tap(XK_F7, false);
    // The panel is created on demand after the hotkey, so its controller, its window and its
    // visibility are all checked before use.
    ASSERT_TRUE(test::waitUntil([&] {
      return delegate.quickDictionaryPanel() && delegate.quickDictionaryPanel()->panel() &&
             delegate.quickDictionaryPanel()->panel()->isVisible();
    }));
    QQuickWindow* panel = delegate.quickDictionaryPanel()->panel();
    EXPECT_EQ(panel->property("source").toString(), r.selected);
    // Setting the QML property stands in for typing the replacement into the panel.
    panel->setProperty("target", r.target);
    if (r.stored) {
      // The 200 ms pause lets the panel render before the screenshot is saved as an artifact. The
      // refused case skips the screenshot.
      test::waitUntil([] { return false; }, std::chrono::milliseconds(200));
      ASSERT_TRUE(panel->grabWindow().save(test::artifactPath("app/quick-dictionary.png")));
    }
    // Calls the panel's QML save function, just as its button would.
    QMetaObject::invokeMethod(panel, "save");
    EXPECT_TRUE(test::waitUntil([&] { return delegate.floatingPanel().toastModel().text() == r.toast; })) << r.selected;
    // Whether the pair was saved or refused, the panel is closed afterwards and the controller no
    // longer holds a window.
    EXPECT_EQ(delegate.quickDictionaryPanel()->panel(), nullptr);
  }
  // A fresh HintPromptService reads the dictionary file from disk. A single entry proves the
  // refused "re:" pair was never written.
  const ReplacementPairs onDisk = HintPromptService().loadReplacements();
  ASSERT_EQ(onDisk.size(), 1);
  EXPECT_EQ(onDisk[0].source, "teh");
  EXPECT_EQ(onDisk[0].target, "the");
  // The delegate's in-memory replacements must match the file, so a new dictation would use the
  // new pair straight away.
  EXPECT_EQ(delegate.hintPromptService().replacements(), onDisk);
}

TEST(AppDelegate, RunsWithoutAnyKeySourceAndSaysWhyHotkeysAreOff) {
  if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' tray host";
  test::TemporaryHome home;
  // With no key source at all, start-up must still succeed. The source's reason ends up in the
  // status message after a fixed prefix.
  AppDelegate delegate(
      std::make_unique<keyevents::UnavailableKeyEventSource>("Hotkeys are off: no X display, no readable keyboard."));
  delegate.settings().setOnboardingCompleted(true);
  ASSERT_EQ(delegate.applicationDidFinishLaunching({"parlwise"}), std::nullopt);
  ASSERT_TRUE(test::waitUntil([&] { return delegate.appState().isInitialized(); }));
  EXPECT_TRUE(delegate.appState().statusMessage().startsWith(
      "Failed to start hotkey listener. Check Input Monitoring permission."));
  EXPECT_TRUE(delegate.appState().statusMessage().contains("no readable keyboard"));
  // The missing key source is reported as a denied input-monitoring permission.
  EXPECT_EQ(delegate.appState().inputMonitoringPermission(), PermissionStatus::denied);
  // The menu still works.
  delegate.menu()->selectLanguage("de");
  EXPECT_EQ(delegate.settings().selectedLanguage(), "de");
  // A language chosen in the wizard or the settings reaches the dictation as well.
  delegate.settings().setSelectedLanguage("fr");
  EXPECT_EQ(delegate.appState().selectedLanguage(), "fr");
}

TEST(AppDelegate, CyclePresetHotkeyStepsThroughPresetsAndSwitchesOnlyTheLastOne) {
  if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' tray host";
  test::TemporaryHome home;
  // No key events are needed, because the cycle manager is driven directly through handleMatch and
  // handleRelease.
  AppDelegate delegate(std::make_unique<keyevents::UnavailableKeyEventSource>("no keys in this test"));
  auto& settings = delegate.settings();
  settings.setOnboardingCompleted(true);
  QList<ModelPreset> presets;
  for (const char* name : {"Quick", "Careful", "Qwen"}) {
    ModelPreset p;
    p.id = QUuid::createUuid();
    p.name = name;
    // Quick and Careful use the apple_v2 engine, which the test expects to load even though the
    // named model is absent. Qwen uses the qwen engine, which needs the model on disk and so is
    // refused.
    p.asrEngine = QString(name) == "Qwen" ? "qwen" : "apple_v2";
    p.asrModelName = "mlx-community/Qwen3-ASR-0.6B-8bit";  // not on disk
    presets << p;
  }
  settings.setModelPresets(presets);
  settings.setCyclePresetHotkeyEnabled(true);
  ASSERT_EQ(delegate.applicationDidFinishLaunching({"parlwise"}), std::nullopt);
  ASSERT_TRUE(test::waitUntil([&] { return delegate.appState().isInitialized(); }));
  auto cycle = delegate.cyclePresetHotkeyManager();
  ASSERT_TRUE(cycle);
  QQuickWindow* toast = nullptr;
  // Reads the toast text only once a toast window exists, so an empty string means no toast was
  // shown yet.
  auto toastText = [&] {
    toast = delegate.floatingPanel().toastPanel();
    return toast ? delegate.floatingPanel().toastModel().text() : QString();
  };
  // One press is a match followed by a release, as the hotkey manager would see from a real key.
  auto press = [&] {
    cycle->handleMatch();
    cycle->handleRelease();
  };
  // Counts only the rising edges of isPresetSwitching, so each actual model switch is counted
  // once.
  int switches = 0;
  QObject::connect(&delegate.appState(), &AppState::isPresetSwitchingChanged, [&] {
    if (delegate.appState().isPresetSwitching()) ++switches;
  });

  // Two quick presses: each writes the settings and speaks; only the second one switches.
  press();
  EXPECT_EQ(toastText(), "Preset: Quick");
  press();
  EXPECT_EQ(toastText(), "Preset: Careful");
  // The active preset ID is stored without braces and in upper case, so the expected value is
  // formatted the same way.
  EXPECT_EQ(settings.activePresetID(), presets[1].id.toString(QUuid::WithoutBraces).toUpper());
  // The switch follows the last press after the settle time; wait for it to finish.
  EXPECT_TRUE(test::waitUntil([&] { return switches == 1 && !delegate.appState().isPresetSwitching(); }));
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(toastText(), "Preset: Careful");
  // Careful's apple_v2 engine finished loading, so the switch after the settle time did load a
  // model.
  EXPECT_TRUE(delegate.appState().isModelLoaded());

  // A preset whose speech model is not on disk is named, then refused.
  press();
  EXPECT_EQ(toastText(), "Preset: Qwen");
  EXPECT_TRUE(test::waitUntil([&] { return toastText() == "Model not downloaded"; }));
  // The refused switch never set isPresetSwitching, so the count stays at the one successful
  // switch.
  EXPECT_EQ(switches, 1);
  // Settings naming an engine nothing can load would outlive the refusal: they stay as they were.
  EXPECT_EQ(settings.selectedASREngine(), "apple_v2");
  EXPECT_EQ(settings.activePresetID(), presets[1].id.toString(QUuid::WithoutBraces).toUpper());
}

TEST(AppDelegate, InterruptedDictationOfAnEarlierRunBecomesAHistoryEntry) {
  if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' tray host";
  struct Case {
    const char* rawText;
    int historyEntries;
  };
  // A journal with words becomes one history entry. An empty journal is still removed but adds no
  // entry.
  for (const Case& c : {Case{"words spoken before the crash", 1}, Case{"", 0}}) {
    test::TemporaryHome home;
    {
      // The scope ends this service without finishing the session. The journal file it leaves
      // behind is what a crashed run would leave.
      CrashRecoveryService earlierRun;
      earlierRun.beginSession("en", "apple", nullptr);
      earlierRun.saveRawText(c.rawText);
    }
    // A fresh service is used only to learn where the journal lives.
    const QString journal = CrashRecoveryService().recoveryFilePath();
    ASSERT_TRUE(QFile::exists(journal));
    AppDelegate delegate(std::make_unique<keyevents::UnavailableKeyEventSource>("no keys in this test"));
    delegate.settings().setOnboardingCompleted(true);
    ASSERT_EQ(delegate.applicationDidFinishLaunching({"parlwise"}), std::nullopt);
    ASSERT_TRUE(test::waitUntil([&] { return delegate.appState().isInitialized(); }));
    // Start-up consumes the journal in both cases, so it cannot be recovered twice.
    EXPECT_FALSE(QFile::exists(journal)) << c.rawText;
    // History is read per day, and the recovered entry is expected under today's date.
    const auto entries = TranscriptionHistoryService().entries(QDate::currentDate());
    ASSERT_EQ(entries.size(), c.historyEntries) << c.rawText;
    if (c.historyEntries) {
      EXPECT_EQ(entries[0].text, c.rawText);
      EXPECT_EQ(entries[0].language, "en");
      // The toast is checked only when something was recovered.
      QQuickWindow* toast = delegate.floatingPanel().toastPanel();
      ASSERT_NE(toast, nullptr) << "the user is told";
      EXPECT_EQ(delegate.floatingPanel().toastModel().text(), "An interrupted dictation was recovered into the history");
    }
  }
}

// This test needs no rigs check, because the benchmark switch ends start-up before any window,
// tray or key source is used.
TEST(AppDelegate, TheSpeechSynthesisBenchmarkReplacesTheStart) {
  test::TemporaryHome home;
  AppDelegate delegate(std::make_unique<keyevents::UnavailableKeyEventSource>("none"));
  // The return value 1 is the process exit status. It is returned before initialisation, so no
  // menu is ever built.
  EXPECT_EQ(delegate.applicationDidFinishLaunching({"parlwise", "--tts-bench-qwen3"}), 1);
  EXPECT_FALSE(delegate.appState().isInitialized());
  EXPECT_EQ(delegate.menu(), nullptr);
}

}  // namespace

namespace {

TEST(AppDelegateModelLoading, LoadsTheSelectedEngineOnceAndReportsFailures) {
  struct Case {
    const char* name;
    QString engine;
    QString model;
    bool hasEngine;
    bool loadFails;
    // A model name that is empty in the settings may be replaced by a default. The qwen case loads
    // a 1.7B model and writes that name back into the settings.
    QString loadedName;  // what the engine must be asked for; empty: not called
    QString status;
    bool loaded;
  } cases[] = {
      {"embedded recogniser", "", "", true, false, "", "Ready", true},
      {"platform analyser", "apple_v2", "", true, false, "", "Ready", true},
      {"qwen default", "qwen", "", true, false, "mlx-community/Qwen3-ASR-1.7B-bf16", "Ready", true},
      {"core ml loaded like the others", "qwen_coreml", "qwen3-asr-coreml-1.7b", true, false,
       "qwen3-asr-coreml-1.7b", "Ready", true},
      {"load fails", "cohere", "some/model", true, true, "some/model", "Model load failed: boom", false},
      {"engine not in this build", "qwen", "some/model", false, false, "",
       "Model load failed: Qwen3-ASR module is not available in this build.", false},
  };
  for (const auto& c : cases) {
    test::TemporaryHome home;
    auto engine = std::make_shared<test::ScriptedSpeechEngine>(
        asrEngineFromRawValue(c.engine).value_or(ASREngine::qwen));
    if (c.loadFails) engine->loadFailure = "boom";
    std::map<ASREngine, std::shared_ptr<TranscriptionEngine>> engines;
    // Leaving the map without the engine stands for a build that lacks that module. The load must
    // then fail with its own message.
    if (c.hasEngine) engines[engine->engineType()] = engine;
    // The injected map stands in for the real engines, so each load only records the model name it
    // was asked for.
    AppDelegate delegate(std::make_unique<keyevents::UnavailableKeyEventSource>("none"), nullptr, engines);
    delegate.settings().setSelectedASREngine(c.engine);
    delegate.settings().setSelectedASRModelName(c.model);
    test::await(delegate.loadSelectedASRModel());
    EXPECT_EQ(engine->loads, c.loadedName.isEmpty() ? QStringList() : QStringList{c.loadedName}) << c.name;
    EXPECT_EQ(delegate.appState().statusMessage(), c.status) << c.name;
    EXPECT_EQ(delegate.appState().isModelLoaded(), c.loaded) << c.name;
    // The benchmark service tracks an active engine only when one of the injected engines actually
    // loaded a model. The embedded and platform cases leave it empty.
    const bool ownLoaded = c.loaded && !c.loadedName.isEmpty();
    EXPECT_EQ(delegate.asrBenchmarkService().activeEngine(),
              ownLoaded ? std::optional(engine->engineType()) : std::nullopt) << c.name;
    if (ownLoaded) {
      EXPECT_EQ(delegate.settings().selectedASRModelName(), c.loadedName) << c.name;
      // A second load with an unchanged selection must neither call the engine again nor touch the
      // status. The marker status makes any rewrite visible.
      delegate.appState().setStatusMessage("unchanged");
      test::await(delegate.loadSelectedASRModel());
      EXPECT_EQ(engine->loads.size(), 1) << c.name << ": loaded once";
      EXPECT_EQ(delegate.appState().statusMessage(), "unchanged") << c.name;
    }
  }
}

}  // namespace

namespace {

TEST(AppDelegateHotkeys, HandsFreeModeDecidesTheManagersAndRebuildsDropDisabledOnes) {
  struct Case {
    const char* mode;
    bool doubleTap;
    bool separateKey;
  } cases[] = {{"doubleTap", true, false}, {"separateKey", false, true}, {"off", false, false}};
  for (const auto& c : cases) {
    test::TemporaryHome home;
    AppDelegate delegate(std::make_unique<keyevents::UnavailableKeyEventSource>("none"));
    delegate.settings().setHandsFreeMode(c.mode);
    delegate.settings().setToggleLLMHotkeyEnabled(true);
    delegate.setupHotkeys();
    // setupHotkeys is called without launching. The main manager is built even though the
    // unavailable key source cannot start it.
    ASSERT_TRUE(delegate.hotkeyManager()) << c.mode << ": kept even though it could not start";
    EXPECT_EQ(delegate.hotkeyManager()->doubleTapHandsFreeEnabled(), c.doubleTap) << c.mode;
    EXPECT_EQ(delegate.handsFreeHotkeyManager() != nullptr, c.separateKey) << c.mode;
    if (c.separateKey) {
      EXPECT_TRUE(delegate.handsFreeHotkeyManager()->isToggleMode());
    }
    EXPECT_TRUE(delegate.toggleLLMHotkeyManager()) << c.mode;
    delegate.settings().setToggleLLMHotkeyEnabled(false);
    // A rebuild drops a manager whose switch is now off, rather than keeping a disabled one.
    delegate.setupHotkeys();
    EXPECT_FALSE(delegate.toggleLLMHotkeyManager()) << c.mode;
  }
}

TEST(AppDelegateHotkeys, ActionHotkeysFollowTheirSettingsAndSpeakOnlyOnceThereIsAnOverlay) {
  test::TemporaryHome home;
  AppDelegate delegate(std::make_unique<keyevents::UnavailableKeyEventSource>("none"));
  auto& settings = delegate.settings();
  settings.setToggleLLMHotkeyEnabled(true);
  settings.setPasteLastHistoryHotkeyEnabled(true);
  settings.setCyclePresetHotkeyEnabled(true);
  settings.setModelPresets({});  // the process's settings store outlives each test's home
  delegate.setupHotkeys();
  EXPECT_TRUE(delegate.pasteLastHistoryHotkeyManager());
  // The cycle hotkey is only built when at least one preset exists, even with its switch on.
  EXPECT_FALSE(delegate.cyclePresetHotkeyManager()) << "no presets, no cycle hotkey";
  ModelPreset preset;
  preset.id = QUuid::createUuid();
  preset.name = "Fast";
  settings.setModelPresets({preset});
  EXPECT_FALSE(delegate.cyclePresetHotkeyManager()) << "presets take effect at the next rebuild";
  delegate.setupHotkeys();
  EXPECT_TRUE(delegate.cyclePresetHotkeyManager());
  settings.setPasteLastHistoryHotkeyEnabled(false);
  delegate.setupHotkeys();
  EXPECT_FALSE(delegate.pasteLastHistoryHotkeyManager());

  // Before the recording coordinator exists the action still runs, without a toast.
  const bool before = settings.useLLMRefinement();
  // Without applicationDidFinishLaunching there is no recording coordinator. The toggle still
  // flips the setting, but no toast window is created.
  delegate.toggleLLMHotkeyManager()->handleMatch();
  EXPECT_NE(settings.useLLMRefinement(), before);
  EXPECT_EQ(delegate.floatingPanel().toastPanel(), nullptr);
}

TEST(AppDelegateHotkeys, EndingHandsFreeClearsTheFlagBeforeTheRecordingStops) {
  test::TemporaryHome home;
  AppDelegate delegate(std::make_unique<keyevents::UnavailableKeyEventSource>("none"));
  delegate.settings().setHandsFreeMode("separateKey");
  delegate.setupHotkeys();
  bool handsFreeAtStop = true;
  // Records the hands-free flag at the moment the recording is stopped, so the order of the two
  // steps can be checked.
  delegate.stopRecording = [&] { handsFreeAtStop = delegate.appState().isHandsFree(); };
  auto toggle = delegate.handsFreeHotkeyManager();
  // The first match of the toggle manager starts hands-free. The second ends it.
  toggle->handleMatch();
  EXPECT_TRUE(delegate.appState().isHandsFree());
  toggle->handleMatch();
  EXPECT_FALSE(handsFreeAtStop);
  EXPECT_FALSE(delegate.appState().isHandsFree());
}

}  // namespace
