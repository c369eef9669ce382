/*
 * Exercises SettingsManager through FoundationRig, which exposes a UserDefaultsStore backed by a
 * JSON defaults file, an analytics client whose settings-change events come back as (name, value)
 * pairs, and a temporary home for the autostart folder. Each test seeds the store, calls
 * startSettings to build a manager that reads, coerces and migrates what it finds, then drives
 * setters and checks getters, stored keys, Qt signals and emitted events. A restart is modelled by
 * dropping the manager, calling reopenStore and starting a new manager, so a value only counts as
 * persisted if it comes back after this.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>

#include "FoundationTestRig.h"
#include "foundation/JsonCoding.h"
#include "foundation/LoginItem.h"
#include "foundation/SpeechAnalyzerSupport.h"

using namespace parlwise;
using namespace parlwise::test;

namespace {

using Changes = QList<std::pair<QString, QString>>;

// Hotkey configs are written to the defaults file as an object whose "$data" member holds the
// Base64 of the encoded JSON; this undoes both layers, and a missing key, missing member or
// malformed JSON yields an empty object.
QJsonObject decodedData(const QJsonObject& file, const char* key) {
  const QByteArray data = QByteArray::fromBase64(file.value(key).toObject().value("$data").toString().toLatin1());
  return QJsonDocument::fromJson(data).object();
}

// Each call draws a new random id, so two entries made for the same time differ in id; the pinning
// test relies on this to show that matching ignores the id.
HistoryEntry dictation(const QDateTime& time, const char* language = "ja") {
  return HistoryEntry{QUuid::createUuid(), time, language, QStringLiteral("text"), true, std::nullopt};
}

// With an empty store, every getter returns its built-in default, and starting the manager runs
// the first-launch work that writes the launch marker, onboarding flag, detected language and the
// hotkey configs.
TEST(SettingsManager, EmptyDomainGivesTheDefaultsThenTheFirstLaunchSetsLanguageAndHotkeys) {
  FoundationRig rig;
  auto settings = rig.startSettings();

  EXPECT_FALSE(settings->launchAtLogin());
  EXPECT_TRUE(settings->showFloatingBar());
  EXPECT_EQ(settings->floatingBarScreen(), QStringLiteral("auto"));
  EXPECT_TRUE(settings->showDockIcon());
  EXPECT_TRUE(settings->showMenuBarIcon());
  EXPECT_EQ(settings->hotkeyConfig(), HotkeyConfig({96}, "F5"));
  EXPECT_EQ(settings->toggleLLMHotkeyConfig(), HotkeyConfig({61, 118}, "Right Option + F4"));
  EXPECT_EQ(settings->handsFreeConfig(), HotkeyConfig({96}, "F5"));
  EXPECT_EQ(settings->pasteLastHistoryHotkeyConfig(), HotkeyConfig({61, 18}, "Right Option + 1"));
  EXPECT_EQ(settings->quickDictionaryHotkeyConfig(), HotkeyConfig({61, 19}, "Right Option + 2"));
  EXPECT_EQ(settings->cyclePresetHotkeyConfig(), HotkeyConfig({61, 20}, "Right Option + 3"));
  EXPECT_EQ(settings->selectionReadAloudHotkeyConfig(), HotkeyConfig({61, 21}, "Right Option + 4"));
  EXPECT_EQ(settings->historyRetentionDays(), 90);
  EXPECT_EQ(settings->selectedMode(), QStringLiteral("balance"));
  EXPECT_EQ(settings->selectedASREngine(), QString());
  EXPECT_TRUE(settings->enableReplacement());
  EXPECT_FALSE(settings->useLLMRefinement());
  EXPECT_TRUE(settings->llmRemoveFillers());
  EXPECT_EQ(settings->llmTargetLanguage(), QStringLiteral("en"));
  EXPECT_TRUE(settings->showStreamingText());
  EXPECT_TRUE(settings->copyToClipboard());
  EXPECT_TRUE(settings->playSoundFeedback());
  EXPECT_EQ(settings->startSoundName(), QStringLiteral("Purr"));
  EXPECT_EQ(settings->stopSoundName(), QStringLiteral("Tink"));
  EXPECT_EQ(settings->handsFreeMode(), QStringLiteral("doubleTap"));
  EXPECT_TRUE(settings->pinnedEntries().isEmpty());
  EXPECT_TRUE(settings->modelPresets().isEmpty());
  EXPECT_TRUE(settings->analyticsEnabled());
  EXPECT_FALSE(settings->onboardingCompleted());
  EXPECT_FALSE(settings->legacyCleanupPrompted());
  EXPECT_EQ(settings->lastMigrationCheckedVersion(), QString());

  // The first launch (system language German).
  EXPECT_EQ(settings->selectedLanguage(), QStringLiteral("de"));
  // The detected language is reported once as a "language" event; the rig's system locale is
  // German, so the value is "de".
  EXPECT_EQ(rig.settingsChanges(), Changes({{"language", "de"}}));
  const QJsonObject file = rig.defaultsFile();
  EXPECT_EQ(file.value("hasLaunchedBefore"), QJsonValue(true));
  EXPECT_EQ(file.value("onboardingCompleted"), QJsonValue(false));
  EXPECT_EQ(file.value("selectedLanguage"), QJsonValue("de"));
  // Hotkey configs are stored encoded, so the decoded payload is compared rather than the raw file
  // value.
  EXPECT_EQ(decodedData(file, "hotkeyConfig"), HotkeyConfig({96}, "F5").toJson().toObject());
  EXPECT_EQ(decodedData(file, "selectionReadAloudHotkeyConfig"),
            HotkeyConfig({61, 21}, "Right Option + 4").toJson().toObject());
  for (const char* key : {"toggleLLMHotkeyConfig", "handsFreeConfig", "pasteLastHistoryHotkeyConfig",
                          "quickDictionaryHotkeyConfig", "cyclePresetHotkeyConfig"})
    EXPECT_TRUE(file.value(key).isObject()) << key;
  // Plain defaults such as showFloatingBar are not written on first launch; only the values listed
  // above are.
  EXPECT_FALSE(file.contains("showFloatingBar"));

  // A later start is no first launch, also with the marker stored as false.
  rig.store->set(QStringLiteral("hasLaunchedBefore"), false);
  rig.store->set(QStringLiteral("selectedLanguage"), "fr");
  // Earlier events are cleared so the empty check below sees only this second start.
  rig.clearAnalytics();
  rig.reopenStore();
  EXPECT_EQ(rig.startSettings()->selectedLanguage(), QStringLiteral("fr"));
  EXPECT_TRUE(rig.settingsChanges().isEmpty());
}

// Detection follows LC_ALL, then LC_MESSAGES, then LANG, taking the code before "_", "." or "@";
// an unsupported code such as "is", the C locale, or nothing set at all falls back to "en".
// Example: LC_MESSAGES=pt_BR.UTF-8 with LANG=de_DE.UTF-8 gives "pt".
TEST(SettingsManager, FirstLaunchLanguageComesFromTheLocale) {
  struct Case {
    std::optional<QByteArray> lcAll, lcMessages, lang;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "de_DE.UTF-8", "de"},
      {std::nullopt, std::nullopt, "is_IS.UTF-8", "en"},
      {std::nullopt, std::nullopt, "zh_TW.UTF-8", "zh"},
      {std::nullopt, std::nullopt, "sr_RS@latin", "sr"},
      {std::nullopt, std::nullopt, "C.UTF-8", "en"},
      {std::nullopt, std::nullopt, std::nullopt, "en"},
      {std::nullopt, "pt_BR.UTF-8", "de_DE.UTF-8", "pt"},
      {"ja_JP.UTF-8", "pt_BR.UTF-8", "de_DE.UTF-8", "ja"},
  };
  for (const Case& c : cases) {
    // A nullopt entry means that variable is unset for this case, which is how the all-unset row
    // reaches "en".
    ScopedEnvironment env{{"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}};
    EXPECT_EQ(SettingsManager::systemDefaultLanguage(), QString::fromUtf8(c.expected))
        << (c.lang ? c.lang->toStdString() : "unset");
  }
}

// Every stored value below has the wrong kind for its key, and the getters coerce like the store's
// typed readers instead of rejecting: strings in bool keys give the key's default (so "YES" reads
// false and "NO" reads true), numbers give false for 0 and true otherwise, "30" parses to 30, a
// number or bool in a string key is formatted ("5", "1"), and data in a string key gives the
// default.
TEST(SettingsManager, StoredValuesOfTheWrongKindGiveDefaults) {
  FoundationRig rig;
  rig.markLaunchedBefore();
  UserDefaultsStore& s = *rig.store;
  s.set("useLLMRefinement", "YES");
  s.set("showFloatingBar", "NO");
  s.set("enableReplacement", 0);
  s.set("copyToClipboard", 2);
  s.set("historyRetentionDays", "30");
  s.set("selectedMode", 5);
  s.set("stopSoundName", true);
  s.setData("startSoundName", "Glass");
  s.set("launchAtLogin", true);
  s.set("toggleLLMHotkeyConfig", "not data");
  s.setData("modelPresets", "[{\"id\": 1}]");

  auto settings = rig.startSettings();
  EXPECT_FALSE(settings->useLLMRefinement());
  EXPECT_TRUE(settings->showFloatingBar());
  EXPECT_FALSE(settings->enableReplacement());
  EXPECT_TRUE(settings->copyToClipboard());
  EXPECT_EQ(settings->historyRetentionDays(), 30);
  EXPECT_EQ(settings->selectedMode(), QStringLiteral("5"));
  EXPECT_EQ(settings->stopSoundName(), QStringLiteral("1"));
  EXPECT_EQ(settings->startSoundName(), QStringLiteral("Purr"));
  // The login state is taken from the autostart entry, which this rig lacks, so the stored true
  // has no effect.
  EXPECT_FALSE(settings->launchAtLogin());  // no autostart entry
  // A plain string is not encoded data, so decoding fails and the default config is returned.
  EXPECT_EQ(settings->toggleLLMHotkeyConfig(), SettingsManager::defaultToggleLLMHotkeyConfig());
  // The stored array does not decode as presets, so the list reads empty.
  EXPECT_TRUE(settings->modelPresets().isEmpty());
  // Nothing was rewritten by reading.
  EXPECT_EQ(rig.store->stringForKey("toggleLLMHotkeyConfig"), QStringLiteral("not data"));
  EXPECT_EQ(rig.store->dataForKey("modelPresets"), QByteArray("[{\"id\": 1}]"));
}

// A pinned list that fails to decode reads as empty while its bytes stay in the store untouched;
// the next togglePinned writes a new list holding only the new entry, replacing the broken bytes.
TEST(SettingsManager, PinnedListThatFailsToDecodeStaysStoredUntilTheNextPin) {
  FoundationRig rig;
  rig.markLaunchedBefore();
  const QByteArray broken = R"([{"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","timestamp":1,"language":"ja"}])";
  rig.store->setData("pinnedEntries", broken);

  auto settings = rig.startSettings();
  EXPECT_TRUE(settings->pinnedEntries().isEmpty());
  EXPECT_EQ(rig.store->dataForKey("pinnedEntries"), broken);

  const HistoryEntry entry = dictation(QDateTime::currentDateTime());
  settings->togglePinned(entry);
  rig.reopenStore();
  EXPECT_EQ(rig.startSettings()->pinnedEntries(), QList<HistoryEntry>{entry});
}

// At start, older flat hotkey keys are converted into encoded configs: hotkeyKeyCode 96 alone
// becomes {96} "F5", and handsFreeKeyCode 118 with the modifier mask and name "F4" becomes {58,
// 118} "Left Option + F4". The converted hotkeyConfig is written, and the older keys are kept
// beside it.
TEST(SettingsManager, OlderHotkeyKeysAreConvertedOnceAndWritten) {
  FoundationRig rig;
  rig.markLaunchedBefore();
  rig.store->set("hotkeyKeyCode", 96);
  rig.store->set("handsFreeKeyCode", 118);
  rig.store->set("handsFreeModifiers", 0x80000);
  rig.store->set("handsFreeKeyName", "F4");

  auto settings = rig.startSettings();
  EXPECT_EQ(settings->hotkeyConfig(), HotkeyConfig({96}, "F5"));
  EXPECT_EQ(settings->handsFreeConfig(), HotkeyConfig({58, 118}, "Left Option + F4"));
  EXPECT_EQ(rig.store->decoded<HotkeyConfig>("hotkeyConfig"), HotkeyConfig({96}, "F5"));
  EXPECT_EQ(rig.store->integerForKey("hotkeyKeyCode", 0), 96);  // older keys stay

  // A later start reads "hotkeyConfig"; a value there that no longer decodes is replaced
  // from the older keys again.
  settings.reset();
  rig.store->set("hotkeyKeyCode", 122);
  rig.reopenStore();
  EXPECT_EQ(rig.startSettings()->hotkeyConfig(), HotkeyConfig({96}, "F5"));
  rig.store->setData("hotkeyConfig", "{}");
  rig.reopenStore();
  EXPECT_EQ(rig.startSettings()->hotkeyConfig(), HotkeyConfig({122}, "F1"));

  // Out-of-range older values are left alone.
  FoundationRig other;
  other.markLaunchedBefore();
  other.store->set("hotkeyKeyCode", 70000);
  EXPECT_EQ(other.startSettings()->hotkeyConfig(), SettingsManager::defaultHotkeyConfig());
  EXPECT_FALSE(other.store->contains("hotkeyConfig"));
}

// Setters for these keys write the key and send the analytics event on every call, but emit the Qt
// change signal only when the value actually differs.
TEST(SettingsManager, AssignmentWritesAlwaysButNotifiesOnlyOnChange) {
  FoundationRig rig;
  rig.markLaunchedBefore();
  rig.store->set("selectedLanguage", "ja");
  auto settings = rig.startSettings();
  QSignalSpy language(settings.get(), &SettingsManager::selectedLanguageChanged);
  QSignalSpy hotkey(settings.get(), &SettingsManager::hotkeyConfigChanged);
  QSignalSpy retention(settings.get(), &SettingsManager::historyRetentionDaysChanged);

  // Same value: no notification, but the key is written and the event sent.
  rig.store->remove("selectedLanguage");
  settings->setSelectedLanguage("ja");
  EXPECT_EQ(language.count(), 0);
  EXPECT_EQ(rig.store->stringForKey("selectedLanguage"), QStringLiteral("ja"));
  EXPECT_EQ(rig.settingsChanges(), Changes({{"language", "ja"}}));

  settings->setSelectedLanguage("en");
  EXPECT_EQ(language.count(), 1);

  // The retention value is stored as a 64-bit integer even when equal to the default, and no
  // signal is emitted.
  rig.store->remove("historyRetentionDays");
  settings->setHistoryRetentionDays(90);
  EXPECT_EQ(retention.count(), 0);
  EXPECT_EQ(rig.store->object("historyRetentionDays")->typeId(), QMetaType::LongLong);

  // Same codes in another order is a change.
  settings->setHotkeyConfig(HotkeyConfig({96}, "F5"));
  EXPECT_EQ(hotkey.count(), 0);
  // The reversed order is kept as given, as the restart check shows, so code order is part of the
  // value.
  settings->setToggleLLMHotkeyConfig(HotkeyConfig({118, 61}, "Right Option + F4"));
  settings->setHotkeyConfig(HotkeyConfig({58, 49}, "Left Option + Space"));
  EXPECT_EQ(hotkey.count(), 1);

  // Every value survives a restart.
  settings->setShowFloatingBar(false);
  settings->setFloatingBarScreen("2");
  settings->setModelPresets({ModelPreset{QUuid::createUuid(), "P", "qwen", "m", "r", true, "l", false, true, "fr",
                                         false, false, ""}});
  const QList<ModelPreset> presets = settings->modelPresets();
  settings.reset();
  rig.reopenStore();
  auto restarted = rig.startSettings();
  EXPECT_EQ(restarted->selectedLanguage(), QStringLiteral("en"));
  EXPECT_FALSE(restarted->showFloatingBar());
  EXPECT_EQ(restarted->floatingBarScreen(), QStringLiteral("2"));
  EXPECT_EQ(restarted->toggleLLMHotkeyConfig(), HotkeyConfig({118, 61}, "Right Option + F4"));
  EXPECT_EQ(restarted->hotkeyConfig(), HotkeyConfig({58, 49}, "Left Option + Space"));
  EXPECT_EQ(restarted->modelPresets(), presets);
}

// Unlike the language setter, setUseLLMRefinement does nothing on an equal value: false over false
// writes no key, and the callback and "llm_refinement" event fire once per real change, here true
// then false.
TEST(SettingsManager, RefinementSwitchActsOnlyOnChange) {
  FoundationRig rig;
  rig.markLaunchedBefore();
  auto settings = rig.startSettings();
  QList<bool> calls;
  settings->setOnUseLLMRefinementChanged([&](bool on) { calls << on; });

  settings->setUseLLMRefinement(false);
  EXPECT_FALSE(rig.store->contains("useLLMRefinement"));
  settings->setUseLLMRefinement(true);
  settings->setUseLLMRefinement(true);
  settings->setUseLLMRefinement(false);
  EXPECT_EQ(calls, QList<bool>({true, false}));
  EXPECT_EQ(rig.settingsChanges(), Changes({{"llm_refinement", "true"}, {"llm_refinement", "false"}}));
  // After true then false the key holds false rather than being removed.
  EXPECT_EQ(rig.store->object("useLLMRefinement"), QVariant(false));

  settings->setHandsFreeMode("separateKey");
  settings->setSelectedMode("develop");
  // mid(2) skips the two refinement events; the hands-free mode and mode setters send
  // "hands_free_mode" and "mode".
  EXPECT_EQ(rig.settingsChanges().mid(2), Changes({{"hands_free_mode", "separateKey"}, {"mode", "develop"}}));
}

// Choosing "apple_v2" sends the engine event; a current language that engine doesn't support
// ("pl") is reset to "en", stored and reported as a second event, while "ja" is kept.
TEST(SettingsManager, SpeechAnalyserEngineResetsUnsupportedLanguages) {
  struct Case {
    const char* language;
    Changes events;
    const char* after;
  };
  const Case cases[] = {
      {"pl", {{"asr_engine", "apple_v2"}, {"language", "en"}}, "en"},
      {"ja", {{"asr_engine", "apple_v2"}}, "ja"},
  };
  for (const Case& c : cases) {
    FoundationRig rig;
    rig.markLaunchedBefore();
    rig.store->set("selectedLanguage", c.language);
    auto settings = rig.startSettings();
    settings->setSelectedASREngine("apple_v2");
    EXPECT_EQ(rig.settingsChanges(), c.events) << c.language;
    EXPECT_EQ(settings->selectedLanguage(), QString::fromUtf8(c.after));
    EXPECT_EQ(rig.store->stringForKey("selectedLanguage"), QString::fromUtf8(c.after));
  }
}

// Start-time migration of the "whisper" engine clears model name and repo, sets the engine to
// "apple_v2" when the analyser is available and empty otherwise, resets "pl" to "en" only in the
// "apple_v2" case, and turns target "zh" into "zh-Hans"; the reopened store shows these are
// written.
TEST(SettingsManager, OlderEngineAndTargetLanguageAreConverted) {
  struct Case {
    bool analyserAvailable;
    const char* engine;
    const char* language;
  };
  for (const Case& c : {Case{false, "", "pl"}, Case{true, "apple_v2", "en"}}) {
    // The availability switch is set outside the rig and outlives it, so the loop sets it per case
    // and resets it to false afterwards.
    setSpeechAnalyzerAvailable(c.analyserAvailable);
    FoundationRig rig;
    rig.markLaunchedBefore();
    rig.store->set("selectedASREngine", "whisper");
    rig.store->set("selectedASRModelName", "large-v3");
    rig.store->set("selectedASRModelRepo", "org/whisper");
    rig.store->set("selectedLanguage", "pl");
    rig.store->set("llmTargetLanguage", "zh");
    auto settings = rig.startSettings();
    EXPECT_EQ(settings->selectedASREngine(), QString::fromUtf8(c.engine));
    EXPECT_EQ(settings->selectedASRModelName(), QString());
    EXPECT_EQ(settings->selectedASRModelRepo(), QString());
    EXPECT_EQ(settings->selectedLanguage(), QString::fromUtf8(c.language));
    EXPECT_EQ(settings->llmTargetLanguage(), QStringLiteral("zh-Hans"));
    settings.reset();
    rig.reopenStore();
    EXPECT_EQ(rig.store->stringForKey("selectedASREngine"), QString::fromUtf8(c.engine));
    EXPECT_EQ(rig.store->stringForKey("selectedASRModelRepo"), QString());
    EXPECT_EQ(rig.store->stringForKey("llmTargetLanguage"), QStringLiteral("zh-Hans"));
  }
  setSpeechAnalyzerAvailable(false);
}

// Presets are converted only for reading: the older preset shows its engine, model and repo
// cleared and "zh" as "zh-Hans", the current preset is unchanged, and the stored bytes stay as
// they were.
TEST(SettingsManager, StoredPresetsAreShownConvertedWhileTheStoredJsonKeepsTheOlderValues) {
  FoundationRig rig;
  rig.markLaunchedBefore();
  ModelPreset old{QUuid::createUuid(), "Old", "whisper", "large-v3", "org/whisper", false, "", false, true, "zh",
                  true, false, ""};
  ModelPreset current{QUuid::createUuid(), "New", "qwen", "m", "r", true, "l", true, false, "en", true, false, ""};
  rig.store->setEncoded(QList<ModelPreset>{old, current}, "modelPresets");
  const QByteArray stored = *rig.store->dataForKey("modelPresets");

  auto settings = rig.startSettings();
  ASSERT_EQ(settings->modelPresets().size(), 2);
  const ModelPreset shown = settings->modelPresets().at(0);
  EXPECT_EQ(shown.id, old.id);
  EXPECT_EQ(shown.name, QStringLiteral("Old"));
  EXPECT_EQ(shown.asrEngine, QString());
  EXPECT_EQ(shown.asrModelName, QString());
  EXPECT_EQ(shown.asrModelRepo, QString());
  EXPECT_EQ(shown.llmTargetLanguage, QStringLiteral("zh-Hans"));
  EXPECT_EQ(settings->modelPresets().at(1), current);
  EXPECT_EQ(rig.store->dataForKey("modelPresets"), stored);
}

// applyPreset assigns each preset field through the normal setters, so applying it twice repeats
// the asr_engine and mode events while the refinement callback and event fire only for the first,
// real change. The mode ends up "develop", activePresetID is the uppercase uuid string, and
// llmCompressText, which the preset does not carry, keeps its stored true.
TEST(SettingsManager, ApplyingAPresetAssignsItsValuesEveryTime) {
  FoundationRig rig;
  rig.markLaunchedBefore();
  rig.store->set("selectedLanguage", "ja");
  rig.store->set("llmCompressText", true);
  auto settings = rig.startSettings();
  int callbacks = 0;
  settings->setOnUseLLMRefinementChanged([&](bool) { ++callbacks; });

  const ModelPreset preset{QUuid::fromString(QStringLiteral("{1b4e28ba-2fa1-11d2-883f-0016d3cca427}")),
                           "Quality", "qwen", "Qwen3-ASR-1.7B", "mlx-community/Qwen3-ASR-1.7B-8bit", true,
                           "llamacpp/refiner", true, true, "fr", false, true, "Formal."};
  settings->applyPreset(preset);
  settings->applyPreset(preset);

  EXPECT_EQ(settings->selectedASREngine(), QStringLiteral("qwen"));
  EXPECT_EQ(settings->selectedASRModelName(), QStringLiteral("Qwen3-ASR-1.7B"));
  EXPECT_EQ(settings->selectedASRModelRepo(), QStringLiteral("mlx-community/Qwen3-ASR-1.7B-8bit"));
  EXPECT_EQ(settings->selectedLLMModelID(), QStringLiteral("llamacpp/refiner"));
  EXPECT_TRUE(settings->useLLMRefinement());
  EXPECT_TRUE(settings->llmConvertToKeigo());
  EXPECT_TRUE(settings->llmTranslateToTarget());
  EXPECT_EQ(settings->llmTargetLanguage(), QStringLiteral("fr"));
  EXPECT_FALSE(settings->llmRemoveFillers());
  EXPECT_TRUE(settings->llmUseCustomPrompt());
  EXPECT_EQ(settings->llmCustomPrompt(), QStringLiteral("Formal."));
  EXPECT_EQ(settings->selectedMode(), QStringLiteral("develop"));
  EXPECT_EQ(settings->activePresetID(), QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
  EXPECT_TRUE(settings->llmCompressText());
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(rig.settingsChanges(), Changes({{"asr_engine", "qwen"},
                                            {"llm_refinement", "true"},
                                            {"mode", "develop"},
                                            {"asr_engine", "qwen"},
                                            {"mode", "develop"}}));

  // The new preset reads back the current values with a new id and the given name, matching the
  // applied preset in every other field, and is not added to the preset list.
  const ModelPreset made = settings->makePresetFromCurrentSettings("Copy");
  EXPECT_NE(made.id, preset.id);
  ModelPreset expected = preset;
  expected.id = made.id;
  expected.name = "Copy";
  EXPECT_EQ(made, expected);
  EXPECT_TRUE(settings->modelPresets().isEmpty());
}

// Pin matching ignores the id and the sub-second part of the time: "fresh" at 09:05:07.640 and a
// copy at 09:05:07 with a new id count as the same pin, so the third toggle removes "fresh".
TEST(SettingsManager, PinningGoesByPinKey) {
  FoundationRig rig;
  rig.markLaunchedBefore();
  auto settings = rig.startSettings();
  QSignalSpy pinned(settings.get(), &SettingsManager::pinnedEntriesChanged);

  const QDateTime second(QDate(2025, 3, 3), QTime(9, 5, 7), Qt::LocalTime);
  const HistoryEntry other = dictation(second.addSecs(-60));
  const HistoryEntry fresh = dictation(second.addMSecs(640));
  settings->togglePinned(other);
  settings->togglePinned(fresh);
  EXPECT_EQ(settings->pinnedEntries(), QList<HistoryEntry>({other, fresh}));

  // The same dictation read back from its history file: whole seconds, a new id.
  settings->togglePinned(dictation(second));
  EXPECT_EQ(settings->pinnedEntries(), QList<HistoryEntry>({other}));
  // Each of the three toggles emits the signal and rewrites the stored list.
  EXPECT_EQ(pinned.count(), 3);
  EXPECT_EQ(rig.store->decoded<QList<HistoryEntry>>("pinnedEntries"), QList<HistoryEntry>({other}));
}

// Turning login on writes a desktop entry under configHome/autostart whose Exec line holds the
// quoted app path, then stores the key; false over false writes nothing.
TEST(SettingsManager, LaunchAtLoginCreatesAndRemovesTheAutostartEntry) {
  FoundationRig rig;
  rig.markLaunchedBefore();
  auto settings = rig.startSettings();
  const QString entry = loginitem::autostartFilePath();
  EXPECT_TRUE(entry.startsWith(rig.home.configHome() + "/autostart/"));
  QSignalSpy changed(settings.get(), &SettingsManager::launchAtLoginChanged);

  settings->setLaunchAtLogin(false);
  EXPECT_FALSE(rig.store->contains("launchAtLogin"));
  settings->setLaunchAtLogin(true);
  ASSERT_TRUE(QFile::exists(entry));
  QFile file(entry);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
  EXPECT_TRUE(text.contains("Exec=" + loginitem::execValue(QCoreApplication::applicationFilePath()) + "\n"));
  // The hex mask keeps Qt's user, group and other permission flags and drops the owner flags, so
  // this checks that only the current user can read and write the entry.
  EXPECT_EQ(QFile::permissions(entry) & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);
  EXPECT_EQ(rig.store->object("launchAtLogin"), QVariant(true));

  EXPECT_EQ(changed.count(), 1);

  // The next start takes the state from the entry, not from the stored key.
  settings.reset();
  rig.reopenStore();
  settings = rig.startSettings();
  // With the entry present, the new manager reports true regardless of the stored key.
  EXPECT_TRUE(settings->launchAtLogin());
  settings->setLaunchAtLogin(false);
  EXPECT_FALSE(QFile::exists(entry));
  EXPECT_EQ(rig.store->object("launchAtLogin"), QVariant(false));

  settings.reset();
  rig.reopenStore();
  rig.store->set("launchAtLogin", true);
  // The stored key alone doesn't turn login on: with the entry gone the getter reports false.
  EXPECT_FALSE(rig.startSettings()->launchAtLogin());
}

// When the autostart folder can't be made, the setter prints the error to stdout and still reports
// true in memory.
TEST(SettingsManager, LoginItemFailureIsOnlyPrinted) {
  FoundationRig rig;
  rig.markLaunchedBefore();
  // A file where the autostart folder belongs makes registering fail.
  QFile blocker(rig.home.configHome() + "/autostart");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  auto settings = rig.startSettings();
  testing::internal::CaptureStdout();
  settings->setLaunchAtLogin(true);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(printed.starts_with("[Parlwise] Failed to register login item: ")) << printed;
  EXPECT_TRUE(settings->launchAtLogin());
}

// A path with no special characters stays bare; one with a space is wrapped in double quotes, and
// inside quotes "%" is doubled while '"' and '$' get a doubled backslash. Example: /opt/100%/a"b$c
// becomes "/opt/100%%/a\\"b\\$c".
TEST(SettingsManager, ExecValueIsQuotedForDesktopEntries) {
  EXPECT_EQ(loginitem::execValue("/usr/bin/parlwise"), QStringLiteral("/usr/bin/parlwise"));
  EXPECT_EQ(loginitem::execValue("/opt/my apps/parlwise"), QStringLiteral("\"/opt/my apps/parlwise\""));
  EXPECT_EQ(loginitem::execValue("/opt/100%/a\"b$c"), QStringLiteral("\"/opt/100%%/a\\\\\"b\\\\$c\""));
}

// Assigning the default true writes nothing; only a real change to false is stored.
TEST(SettingsManager, DockIconIsOnlyStoredOnChange) {
  FoundationRig rig;
  rig.markLaunchedBefore();
  auto settings = rig.startSettings();
  settings->setShowDockIcon(true);
  EXPECT_FALSE(rig.store->contains("showDockIcon"));
  settings->setShowDockIcon(false);
  EXPECT_EQ(rig.store->object("showDockIcon"), QVariant(false));
}

// setAnalyticsEnabled sets the client and writes the key on every call, even when both already
// match. While collection is off, settings events are dropped, so "en" is not recorded; after
// turning it back on, "fr" is.
TEST(SettingsManager, AnalyticsSwitchFollowsEveryAssignment) {
  FoundationRig rig;
  rig.markLaunchedBefore();
  auto settings = rig.startSettings();
  for (int i = 0; i < 2; ++i) {
    rig.store->remove("analyticsEnabled");
    rig.client.setCollectionEnabled(true);
    settings->setAnalyticsEnabled(false);
    EXPECT_FALSE(rig.client.isCollectionEnabled());
    EXPECT_EQ(rig.store->object("analyticsEnabled"), QVariant(false));
  }
  settings->setSelectedLanguage("en");
  EXPECT_TRUE(rig.analyticsLines().isEmpty());
  settings->setAnalyticsEnabled(true);
  settings->setSelectedLanguage("fr");
  EXPECT_EQ(rig.settingsChanges(), Changes({{"language", "fr"}}));
}

}  // namespace
