// The settings window's view-model rules, without a window.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "app/state/AppState.h"
#include "dictation/HintPromptService.h"
#include "app/hotkeys/HotkeyRecorder.h"
#include "foundation/LoginItem.h"
#include "foundation/SettingsManager.h"
#include "foundation/async/Clock.h"
#include "ui/settings/AboutModel.h"
#include "ui/settings/ModelNotices.h"
#include "ui/settings/PresetsModel.h"
#include "ui/settings/ReplacementEditorModel.h"
#include "ui/settings/SettingsSection.h"
#include "ui/settings/SettingsViewModel.h"
#include "ui/settings/ShortcutsModel.h"

using namespace parlwise;
using namespace parlwise::ui;

namespace {

// Title lookup is exact: a different case, a trailing space or an empty title gives nullopt.
// "Debug" still resolves from its title even though the sidebar never lists it.
TEST(SettingsSection, TitlesAreExactAndDebugIsNeverListed) {
  const std::pair<const char*, std::optional<SettingsSection>> cases[] = {
      {"General", SettingsSection::general},     {"Read Aloud (Beta)", SettingsSection::readAloud},
      {"About", SettingsSection::about},         {"Debug", SettingsSection::debug},
      {"general", std::nullopt},                 {"About ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [title, section] : cases) EXPECT_EQ(settingsSectionFromTitle(title), section) << title;

  test::TemporaryHome home;
  SettingsManager settings;
  AppState state;
  HintPromptService dictionary;
  // The model opened on the debug section shows DebugPage.qml, yet its 11 sidebar rows exclude
  // Debug and end with About.
  SettingsViewModel model({settings, state, dictionary, {}, {}, {}, {}}, SettingsSection::debug);
  const QVariantList sidebar = model.sidebar();
  ASSERT_EQ(sidebar.size(), 11);
  for (const QVariant& row : sidebar) EXPECT_NE(row.toMap()["title"].toString(), "Debug");
  EXPECT_EQ(sidebar.last().toMap()["title"].toString(), "About");
  EXPECT_EQ(model.selectedPage(), "DebugPage.qml");
  // `select` takes the section as an int. The replacement section's page object is a
  // ReplacementEditorModel.
  model.select(int(SettingsSection::replacement));
  EXPECT_NE(qobject_cast<ReplacementEditorModel*>(model.page()), nullptr);
}

// The destination counts positions before the sources are removed. For example, in {0}→2, "a" goes
// before "c" (original index 2), giving b a c d. In {0,2}→4, "a" and "c" move to the end in their
// original order, giving b d a c.
TEST(PresetMove, DestinationCountsPositionsBeforeTheMove) {
  const QList<QString> list{"a", "b", "c", "d"};
  struct Case {
    QList<int> sources;
    int destination;
    QList<QString> expected;
  } cases[] = {
      {{3}, 0, {"d", "a", "b", "c"}},  // the last to the top
      {{0}, 4, {"b", "c", "d", "a"}},  // the first to the end
      {{0}, 2, {"b", "a", "c", "d"}},  // before the item at 2, counted before the move
      {{1}, 1, {"a", "b", "c", "d"}},  // onto itself
      {{1}, 2, {"a", "b", "c", "d"}},  // just after itself: no change
      {{0, 2}, 4, {"b", "d", "a", "c"}},
      {{2}, 9, {"a", "b", "d", "c"}},  // beyond the end clamps to the end
  };
  for (const auto& c : cases) EXPECT_EQ(movedItems(list, c.sources, c.destination), c.expected) << c.destination;
}

// Each preset gets a fresh UUID and the name "P". The trailing options default to off.
ModelPreset preset(QString engine, QString model, bool llm, QString llmID, bool keigo = false, bool translate = false,
                   QString target = {}, bool custom = false) {
  ModelPreset p;
  p.id = QUuid::createUuid();
  p.name = "P";
  p.asrEngine = std::move(engine);
  p.asrModelName = std::move(model);
  p.useLLMRefinement = llm;
  p.llmModelID = std::move(llmID);
  p.llmConvertToKeigo = keigo;
  p.llmTranslateToTarget = translate;
  p.llmTargetLanguage = std::move(target);
  p.llmUseCustomPrompt = custom;
  return p;
}

TEST(PresetSummaries, NameEnginesModelsAndOptions) {
  // Summaries use locale names, so the locale is fixed to US English to get "Japanese" for "ja".
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // An empty engine reads "Original" and apple_v2 reads "Original V2". An unknown model of a known
  // engine shows its raw name, and an unknown engine shows its id.
  EXPECT_EQ(asrSummary(preset("", "", false, "")), "Original");
  EXPECT_EQ(asrSummary(preset("apple_v2", "", false, "")), "Original V2");
  EXPECT_EQ(asrSummary(preset("qwen", "no/such-model", false, "")), "no/such-model");
  EXPECT_EQ(asrSummary(preset("cohere", "x", false, "")), "cohere");
  // With refinement off, the LLM reads "None" whatever its id. An unknown id is shown as it
  // stands.
  EXPECT_EQ(llmSummary(preset("", "", false, "anything")), "None");
  EXPECT_EQ(llmSummary(preset("", "", true, "unknown/model")), "unknown/model");
  // Options join "Business Style" and "Translate → <language>" with a comma. With no option set,
  // the summary is empty.
  EXPECT_EQ(optionsSummary(preset("", "", true, "", true, true, "ja")), "Business Style, Translate \u2192 Japanese");
  EXPECT_EQ(optionsSummary(preset("", "", true, "", false, false, "", true)), "Custom Prompt");
  EXPECT_EQ(optionsSummary(preset("", "", true, "")), "");
}

TEST(PresetsModel, ApplyGuardsRenameEveryKeystrokeDeleteKeepsActiveID) {
  test::TemporaryHome home;
  SettingsManager settings;
  AppState state;
  auto a = preset("", "", false, ""), b = preset("apple_v2", "", false, "");
  a.name = "First";
  b.name = "Second";
  settings.setModelPresets({a, b});
  const QString activeID = a.id.toString(QUuid::WithoutBraces).toUpper();
  settings.setActivePresetID(activeID);
  int switches = 0;
  // The factory counts its calls and throws, so `switches` staying 0 proves `apply` never asked
  // for the switch service.
  PresetsModel model(settings, state, [&]() -> PresetSwitchService& {
    ++switches;
    throw std::runtime_error("not reached");
  });
  EXPECT_TRUE(model.rows()[0].active);
  // Three guarded cases follow: the active row, a switch already running, and the row being
  // edited.
  model.apply(0);  // the active row
  state.setIsPresetSwitching(true);
  model.apply(1);  // a switch is running
  state.setIsPresetSwitching(false);
  model.toggleEditing(1);
  model.apply(1);  // the row being edited
  EXPECT_EQ(switches, 0);

  // Only one row is edited at a time; toggling row 0 ends editing on row 1.
  model.toggleEditing(0);  // editing moves to the first row
  EXPECT_TRUE(model.rows()[0].editing);
  EXPECT_FALSE(model.rows()[1].editing);
  model.rename(0, "");
  // A fresh SettingsManager reads what was stored, which shows that rename persists on each call,
  // even for an empty name.
  EXPECT_EQ(SettingsManager().modelPresets()[0].name, "");  // stored at once, empty allowed

  model.requestDelete(0);
  EXPECT_EQ(model.deleteMessage(), "Delete preset \"\"?");
  model.confirmDelete();
  ASSERT_EQ(settings.modelPresets().size(), 1);
  // Deleting the active preset leaves the stored active ID unchanged, but no remaining row is
  // active.
  EXPECT_EQ(settings.activePresetID(), activeID);
  EXPECT_FALSE(model.rows()[0].active);
  // An out-of-range index is ignored by the delete confirmation.
  model.requestDelete(5);
  model.confirmDelete();  // out of range: nothing
  EXPECT_EQ(settings.modelPresets().size(), 1);
}

TEST(ModelNotices, MessagesNameWhatWasReplaced) {
  const auto both = MigrationNotice::make(
      ASRMigrationEvent::modelRemoved("qwen", "mlx-community/Qwen3-ASR-0.6B-4bit", "Original V2"),
      LLMMigrationEvent::disabledRefinement("llamacpp/Qwen3.5-2B-Q4_K_M"));
  // Messages quote only the last path component of a model id and join the ASR and LLM parts with
  // a blank line.
  EXPECT_EQ(migrationNoticeMessage(both),
            "The previously selected speech recognition model \"Qwen3-ASR-0.6B-4bit\" has been removed. Switched to "
            "\"Original V2\".\n\nThe previously selected text formatting model \"Qwen3.5-2B-Q4_K_M\" has been removed. "
            "Text formatting has been disabled. You can select a new model from Settings.");
  EXPECT_EQ(migrationNoticeMessage(MigrationNotice::make(ASRMigrationEvent::engineRemoved("old/engine", "Original"), {})),
            "The previously selected speech recognition engine \"old/engine\" has been removed. Switched to \"Original\".");
  EXPECT_EQ(migrationNoticeMessage(std::nullopt), "");
  // Sizes are bytes divided by 10^9 with one decimal. 1,230,000,000 gives 1.2 GB, and 49,999,999
  // gives 0.04999… which shows as 0.0 GB.
  EXPECT_EQ(legacyCacheMessage({{"mlx-community/Qwen3-ASR-0.6B-4bit", 1'230'000'000}, {"tiny", 49'999'999}}),
            "Old model caches were found: Qwen3-ASR-0.6B-4bit (1.2 GB), tiny (0.0 GB). Would you like to delete them "
            "to free up disk space?");
  // A trailing slash gives an empty last component.
  EXPECT_EQ(lastPathComponent("ends/"), "");
}

TEST(ModelNotices, DeletesOnlyInsideTheCacheRoot) {
  test::TemporaryHome home;
  // There are three candidates. One lies inside the LLM root, one lies outside the home's caches,
  // and one is a symlink inside the Qwen ASR root that points at the outside folder.
  const QString inside = cacheRoot(ModelCacheScanner::Kind::llm) + "/owner/old-model";
  const QString outside = home.root() + "/precious";
  const QString linked = cacheRoot(ModelCacheScanner::Kind::qwenASR) + "/link";
  ASSERT_TRUE(test::writeFile(inside + "/w.gguf"));
  ASSERT_TRUE(test::writeFile(outside + "/keep.txt"));
  QDir().mkpath(cacheRoot(ModelCacheScanner::Kind::qwenASR));
  ASSERT_TRUE(QFile::link(outside, linked));
  using Kind = ModelCacheScanner::Kind;
  test::await(deleteLegacyCaches({{"owner/old-model", Kind::llm, inside, 1},
                                  {"precious", Kind::llm, outside, 1},
                                  {"link", Kind::qwenASR, linked, 1}}));
  EXPECT_FALSE(QFileInfo::exists(inside));
  // The file behind the symlink survives, so the link is not followed into the outside folder.
  EXPECT_TRUE(QFileInfo::exists(outside + "/keep.txt"));
  // The root itself does not count as inside itself.
  EXPECT_FALSE(liesInside(cacheRoot(Kind::llm), cacheRoot(Kind::llm)));  // the root itself is not inside
}

TEST(UninstallGuide, ListsEveryPlaceInOrderAndChecksTheDefaultPlaces) {
  test::TemporaryHome home;
  // The TTS cache is moved elsewhere, yet a file named like the default qwen3-tts folder still
  // marks that default row as present.
  qputenv("QWEN3_TTS_CACHE_DIR", (home.root() + "/moved").toUtf8());
  ASSERT_TRUE(test::writeFile(home.cacheHome() + "/qwen3-tts"));  // a file named like the folder counts
  QDir().mkpath(home.dataHome() + "/Parlwise");
  ASSERT_TRUE(test::writeFile(home.configHome() + "/autostart/app.parlwise.Parlwise.desktop"));
  const auto rows = uninstallRows();
  ASSERT_EQ(rows.size(), 8);
  // Only the data folder (row 0), the qwen3-tts path (row 4) and the autostart entry (row 7)
  // exist.
  const bool exists[] = {true, false, false, false, true, false, false, true};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rows[i].exists(), exists[i]) << rows[i].path.toStdString();
  EXPECT_EQ(rows[0].path, "~/.local/share/Parlwise/");
  EXPECT_EQ(rows[6].path, "~/.config/Parlwise/");
  EXPECT_EQ(rows[6].resolved, home.configHome() + "/Parlwise");
  EXPECT_EQ(rows[7].path, "~/.config/autostart/app.parlwise.Parlwise.desktop");
  qunsetenv("QWEN3_TTS_CACHE_DIR");
}

// Members are initialised in declaration order, so `home` and `settings` exist before the model is
// built. `calls` records each bool the model passes to its listener callback. The model sits in a
// unique_ptr so a test can destroy it midway.
struct ShortcutsFixture : ::testing::Test {
  test::TemporaryHome home;
  SettingsManager settings;
  std::vector<bool> calls;
  std::unique_ptr<ShortcutsModel> model = std::make_unique<ShortcutsModel>(
      settings, [this](bool on) { calls.push_back(on); },
      [] { return std::make_unique<HotkeyRecorder>(nullptr); });
  HotkeyRecorder* recorder() { return model->recorder()->recorder(); }
  // `processEvents` delivers anything the recorder queued in response to the key.
  void press(uint16_t code) {
    recorder()->handleTapEvent({keyevents::KeyEventType::keyDown, code, 0});
    QCoreApplication::processEvents();
  }
};

// Starting a recording calls back with true, and starting on another row calls back true again.
// Destroying the model mid-recording sends one false and leaves the hotkey at F5.
TEST_F(ShortcutsFixture, ARecorderThatGoesAwayStillEndsTheRecording) {
  model->startHotkeyRecording(int(ShortcutsModel::Target::toggleLLM));
  EXPECT_EQ(calls, std::vector<bool>{true});
  model->startHotkeyRecording(int(ShortcutsModel::Target::pushToTalk));  // another row: still one recorder
  EXPECT_EQ(calls, (std::vector<bool>{true, true}));
  model.reset();  // section changed or window closed
  EXPECT_EQ(calls, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(settings.hotkeyConfig().displayName, "F5");
}

TEST_F(ShortcutsFixture, EscapeKeepsTheKeyAndStillRebuildsTheListeners) {
  model->startHotkeyRecording(int(ShortcutsModel::Target::pushToTalk));
  press(53);  // Escape
  // Escape ends the recording (target −1) and still calls back false, while keeping the old key.
  EXPECT_TRUE(test::waitUntil([&] { return model->recordingTarget() == -1; }));
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(settings.hotkeyConfig().displayName, "F5");
  model.reset();
  // Once the recording has ended, destroying the model adds no further callback.
  EXPECT_EQ(calls.size(), 2u);  // nothing open any more
}

TEST_F(ShortcutsFixture, SwitchesRebuildOnlyOutsideTheRecorderAndSeparateKeyShowsItsRow) {
  auto targets = [&] {
    QList<int> out;
    for (const auto& r : model->rows()) out << r.toMap()["target"].toInt();
    return out;
  };
  // Only the "separateKey" hands-free mode adds a hands-free row. Switching the mode made no
  // callback, since `calls` is still empty at the next check.
  EXPECT_FALSE(targets().contains(int(ShortcutsModel::Target::handsFree)));
  model->setHandsFreeMode("separateKey");
  EXPECT_TRUE(targets().contains(int(ShortcutsModel::Target::handsFree)));
  // Outside a recording, a switch calls back false once. Inside an open recording, it adds no
  // callback but is still stored.
  model->setEnabled(int(ShortcutsModel::Target::cyclePreset), true);
  EXPECT_EQ(calls, std::vector<bool>{false});
  model->startHotkeyRecording(int(ShortcutsModel::Target::pasteHistory));
  model->setEnabled(int(ShortcutsModel::Target::pasteHistory), true);  // inside the open recorder
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  EXPECT_TRUE(settings.pasteLastHistoryHotkeyEnabled());
}

struct ReplacementFixture : ::testing::Test {
  test::TemporaryHome home;
  SettingsManager settings;
  HintPromptService dictionary;
  ReplacementEditorModel model{settings, dictionary};
  // `sources` lists the service's pairs as source=target in service order, joined by commas.
  QString sources() {
    QStringList out;
    for (const auto& p : dictionary.replacements()) out << p.source + "=" + p.target;
    return out.join(",");
  }
  QString write(const QByteArray& text) {
    const QString path = home.root() + "/in.md";
    test::writeFile(path, text);
    return path;
  }
};

TEST_F(ReplacementFixture, ImportReadsTheLinesAfterTheFirstHeading) {
  struct Case {
    const char* name;
    QByteArray file;
    const char* expected;
  } cases[] = {
      {"no heading", "a:b\nc:d\n", ""},
      {"above the heading is ignored", "x:y\n# Replacements\n\na:b\n", "a=b"},
      {"colons after the first stay", "# R\nurl: http://x:8080\n", "url=http://x:8080"},
      {"spaces trimmed, empty sides and no colon skipped", "# R\n  a  :  b  \n:b\na:\nplain\n", "a=b"},
      {"CRLF like LF", "# R\r\na:b\r\nc:d\r\n", "a=b,c=d"},
      {"later heading with a colon is a pair", "# R\n# Note: x\n", "# Note=x"},
      {"repeats ignored, new target kept", "# R\na:b\na:b\na:c\n", "a=b,a=c"},
  };
  for (const auto& c : cases) {
    // Entries are cleared before each case so imports don't pile up across cases.
    model.deleteAllEntries();
    model.importFrom(write(c.file));
    EXPECT_EQ(sources(), c.expected) << c.name;
    // The model's count must follow the service after every import.
    EXPECT_EQ(model.count(), int(dictionary.replacements().size())) << c.name;
  }
  model.deleteAllEntries();
  // Bytes that are not UTF-8 reject the whole file, including its valid "a:b" line.
  model.importFrom(write("# R\na:b\n\xff\xfe broken\n"));  // not UTF-8: nothing
  EXPECT_EQ(sources(), "");
}

TEST_F(ReplacementFixture, ExportWritesTheGoldenFileAndImportsBackToNothingNew) {
  dictionary.addReplacement("  cherry ", "C");
  dictionary.addReplacement("Banana", "B");
  dictionary.addReplacement("apple", "A");
  // The source "  cherry " was trimmed on add. The sort ignores case, giving apple, Banana,
  // cherry.
  model.sortEntries(true);
  EXPECT_EQ(sources(), "apple=A,Banana=B,cherry=C");
  const QString out = home.root() + "/out.md";
  ASSERT_TRUE(model.exportTo(out));
  QFile file(out);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("# Replacements\n\napple:A\nBanana:B\ncherry:C\n"));
  // Re-importing the exported file adds nothing, since every pair repeats.
  model.importFrom(out);
  EXPECT_EQ(dictionary.replacements().size(), 3);
  model.sortEntries(false);
  EXPECT_EQ(sources(), "cherry=C,Banana=B,apple=A");
  model.deleteAllEntries();
  QFile stored(HintPromptService::replacementsFilePath());
  ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
  // After everything is deleted, the stored file keeps only its heading and a blank line.
  EXPECT_EQ(stored.readAll(), QByteArray("# Replacements\n\n"));
}

TEST_F(ReplacementFixture, EditsGoThroughTheServiceAndEndWithEveryReload) {
  model.setProperty("newSource", " a ");
  model.setProperty("newTarget", "b");
  // " a " is trimmed to "a". The second `addEntry` succeeds without another `startAdding`.
  model.startAdding();
  model.addEntry();
  model.setProperty("newSource", "c");
  model.setProperty("newTarget", "d");
  model.addEntry();
  EXPECT_EQ(sources(), "a=b,c=d");
  model.startEditing(0);
  model.startEditing(1);  // the first leaves edit mode unchanged
  model.setProperty("editSource", "a");
  model.setProperty("editTarget", "b");
  // The edit lands on the second pair, turning c=d into a=b, and saving ends edit mode.
  model.saveEdit();  // an exact copy of the other pair is accepted
  EXPECT_EQ(sources(), "a=b,a=b");
  EXPECT_TRUE(model.editingID().isEmpty());
  // Removing by row drops every pair equal to that row.
  model.removeEntry(0);  // removes both equal pairs
  EXPECT_EQ(sources(), "");
  // A colon in the source is rejected with an error, because the file format splits on the first
  // colon.
  model.setProperty("newSource", "x:y");  // a source the file cannot hold is reported
  model.setProperty("newTarget", "z");
  model.addEntry();
  EXPECT_FALSE(model.errorText().isEmpty());
  EXPECT_FALSE(ReplacementEditorModel::canSave(" ", "x"));
  EXPECT_TRUE(ReplacementEditorModel::canSave("a", "b"));
}

TEST(AboutModel, RefreshFollowsTheChecksAndTheAutostartEntry) {
  test::TemporaryHome home;
  SettingsManager settings;
  ManualClock clock;
  PermissionState reported{true, false, true, false};
  int checks = 0;
  // The check counts its calls and returns whatever `reported` holds at that moment. The first
  // check runs on construction.
  AboutModel model(settings, [&]() -> QCoro::Task<PermissionState> {
    ++checks;
    co_return reported;
  }, clock);
  EXPECT_TRUE(test::waitUntil([&] { return checks == 1; }));
  EXPECT_TRUE(model.micGranted());
  EXPECT_FALSE(model.inputMonitoringGranted());
  EXPECT_TRUE(model.hasMissingItems());
  reported.inputMonitoringGranted = true;
  // Advancing the manual clock by 2 s triggers the next check, which picks up the new state.
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(test::waitUntil([&] { return model.inputMonitoringGranted(); }));
  EXPECT_EQ(checks, 2);
  // With both checked permissions granted and the autostart entry written, nothing is missing.
  settings.setLaunchAtLogin(true);  // registers the autostart entry
  EXPECT_FALSE(model.hasMissingItems());
  // The refresh reads the autostart file, so deleting it outside the model turns launchAtLogin
  // off.
  QFile::remove(loginitem::autostartFilePath());  // switched off outside the application
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(test::waitUntil([&] { return !settings.launchAtLogin(); }));
  model.requestInputMonitoring();
  EXPECT_TRUE(model.instruction().contains("input"));
}

}  // namespace
