/*
 * Checks the plain record types and their JSON coding: mode and engine raw values, HistoryEntry,
 * HotkeyConfig, ModelPreset, StyleSample and StyleProfile, MigrationNotice, and the change signals
 * of ModelDownloadTask. The decoding tests share one pattern. Encode a known record and check the
 * round trip, then change one key at a time with withKey. Each changed object either decodes with
 * a given field value or gives nullopt. A missing or null optional key takes its default, while a
 * wrong type, a bad UUID or a key spelled with other case rejects the record.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTimeZone>

#include "foundation/HistoryEntry.h"
#include "foundation/HotkeyConfig.h"
#include "foundation/JsonCoding.h"
#include "foundation/MigrationNotice.h"
#include "foundation/ModelDownloadTask.h"
#include "foundation/ModelPreset.h"
#include "foundation/Modes.h"
#include "foundation/StyleRecords.h"

using namespace parlwise;

namespace {

// Invalid JSON yields an empty object, because the null document's object() is empty.
QJsonObject object(const char* json) { return QJsonDocument::fromJson(json).object(); }

// `base` with `key` set to `value`, or removed when `value` is undefined.
QJsonObject withKey(QJsonObject base, const char* key, const QJsonValue& value) {
  // Undefined serves as the removal marker because a QJsonObject cannot hold it as a value.
  if (value.isUndefined())
    base.remove(key);
  else
    base.insert(key, value);
  return base;
}

// The fixed id is upper case, which is the form the records encode, so encoded ids can be compared
// to it directly.
const QString kId = QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");

// ---- modes and engines

TEST(Modes, RawValuesTitlesAndRequiredModels) {
  // Raw values match with exact case: "Balance" is rejected although a balance mode exists, and
  // the empty string is rejected.
  EXPECT_EQ(appModeFromRawValue("bestQuality"), AppMode::bestQuality);
  EXPECT_EQ(title(AppMode::bestQuality), QStringLiteral("High Quality Mode"));
  for (const char* raw : {"Balance", "", "plaintext"}) EXPECT_EQ(appModeFromRawValue(raw), std::nullopt) << raw;
  // Every mode round-trips through its raw value.
  for (AppMode mode : kAllAppModes) EXPECT_EQ(appModeFromRawValue(rawValue(mode)), mode);

  // plainText and develop need no downloads, balance needs two models in a fixed order, and
  // bestQuality needs one.
  EXPECT_TRUE(requiredModelIDs(AppMode::plainText).isEmpty());
  EXPECT_TRUE(requiredModelIDs(AppMode::develop).isEmpty());
  EXPECT_EQ(requiredModelIDs(AppMode::balance),
            QStringList({"mlx-community/Qwen3-ASR-1.7B-8bit", "llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M"}));
  EXPECT_EQ(requiredModelIDs(AppMode::bestQuality), QStringList({"mlx-community/Qwen3.5-4B-MLX-4bit"}));

  // Engine raw values are snake case; the camel-case spelling of the same engine is rejected.
  EXPECT_EQ(asrEngineFromRawValue("qwen_coreml"), ASREngine::qwenCoreML);
  EXPECT_EQ(asrEngineFromRawValue("cohere"), ASREngine::cohere);
  for (const char* raw : {"qwenCoreML", "apple_v2", ""}) EXPECT_EQ(asrEngineFromRawValue(raw), std::nullopt) << raw;

  const HintWord first("teh", "the");
  const HintWord second("teh", "the");
  // Each HintWord gets a fresh id, so two built from the same words are distinct.
  EXPECT_NE(first.id, second.id);
}

// ---- history entry

HistoryEntry entryAt(const QDateTime& time, const char* language = "ja") {
  // Each call gets a new random id, so two entries made by this helper never compare equal.
  return HistoryEntry{QUuid::createUuid(), time, language, QStringLiteral("こんにちは"), true, std::nullopt};
}

TEST(HistoryEntry, JsonFormAndTolerantDecoding) {
  // The timestamp counts seconds from the reference date that the style test spells out, and its
  // .25 fraction must survive encoding as a double.
  const QDateTime time = json::dateFromReferenceSeconds(760000000.25);
  const HistoryEntry entry{QUuid::fromString(kId), time, "en", "", false, QStringLiteral("timeout")};
  const QJsonObject encoded = entry.toJson().toObject();
  EXPECT_EQ(encoded.value("id").toString(), kId);
  EXPECT_DOUBLE_EQ(encoded.value("timestamp").toDouble(), 760000000.25);
  // Empty text is written as an empty string, not left out.
  EXPECT_EQ(encoded.value("text"), QJsonValue(QString()));
  EXPECT_EQ(encoded.value("llmRefined"), QJsonValue(false));
  EXPECT_EQ(HistoryEntry::fromJson(encoded), entry);

  HistoryEntry plain = entry;
  // Without llmError the key is left out, not written as null.
  plain.llmError.reset();
  plain.llmRefined = true;
  EXPECT_FALSE(plain.toJson().toObject().contains("llmError"));
  EXPECT_EQ(HistoryEntry::fromJson(plain.toJson()), plain);

  const QString id = kId.toLower();
  struct Case {
    const char* label;
    QJsonObject json;
    std::optional<bool> refined;  // none: must not decode
  };
  // base has a lower-case id and no llmRefined. It still decodes, and the missing llmRefined
  // defaults to true.
  const QJsonObject base{{"id", id}, {"timestamp", 1.5}, {"language", "ja"}, {"text", "t"}};
  auto with = [&](const char* key, const QJsonValue& value) { return withKey(base, key, value); };
  QJsonObject capitalText = with("text", QJsonValue::Undefined);
  capitalText.insert("Text", "t");
  // Null counts as missing and extra keys are ignored. A value of the wrong type, missing or null
  // text, an id that does not parse or is wrapped in braces, or a key with different case rejects
  // the entry.
  const Case cases[] = {
      {"no llmRefined", base, true},
      {"llmRefined null", with("llmRefined", QJsonValue::Null), true},
      {"llmRefined false", with("llmRefined", false), false},
      {"extra key", with("extra", 1), true},
      {"llmError null", with("llmError", QJsonValue::Null), true},
      {"llmRefined as text", with("llmRefined", "false"), std::nullopt},
      {"no text", with("text", QJsonValue::Undefined), std::nullopt},
      {"text null", with("text", QJsonValue::Null), std::nullopt},
      {"id not a UUID", with("id", "1234"), std::nullopt},
      {"id in braces", with("id", "{" + kId + "}"), std::nullopt},
      {"timestamp as text", with("timestamp", "1.5"), std::nullopt},
      {"key names match with case", capitalText, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto decoded = HistoryEntry::fromJson(c.json);
    // ASSERT ends this case when the decode result differs from what was expected, so *c.refined
    // is read only when it holds a value.
    ASSERT_EQ(decoded.has_value(), c.refined.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->llmRefined, *c.refined);
    }
  }

  // One bad entry fails the whole list.
  QJsonArray list{base, with("text", QJsonValue::Undefined)};
  // A list decodes only if every element does; two good entries give a list of size 2.
  EXPECT_EQ(json::decode<QList<HistoryEntry>>(list), std::nullopt);
  EXPECT_EQ(json::decode<QList<HistoryEntry>>(QJsonArray{base, base})->size(), 2);
}

TEST(HistoryEntry, PinKeyUsesWholeLocalSecondsAndTheLanguage) {
  // pinKey uses local time truncated to whole seconds plus the language, so 09:05:07.999 keys as
  // 09:05:07 followed by |ja.
  const QDateTime local(QDate(2025, 3, 3), QTime(9, 5, 7, 999), Qt::LocalTime);
  const HistoryEntry fresh = entryAt(local);
  EXPECT_EQ(fresh.pinKey(), QStringLiteral("2025-03-03 09:05:07|ja"));

  // The same dictation read back from its history file: whole seconds, a new id.
  const HistoryEntry readBack = entryAt(QDateTime(QDate(2025, 3, 3), QTime(9, 5, 7), Qt::LocalTime));
  EXPECT_EQ(readBack.pinKey(), fresh.pinKey());
  // Equality compares more than the key, here the id and the milliseconds, so readBack differs
  // although the keys match.
  EXPECT_NE(readBack, fresh);

  // Entries that differ only in id are unequal but share the key.
  HistoryEntry twin = fresh;
  twin.id = QUuid::createUuid();
  EXPECT_NE(twin, fresh);
  EXPECT_EQ(twin.pinKey(), fresh.pinKey());

  EXPECT_NE(entryAt(local, "en").pinKey(), fresh.pinKey());

  // A fraction just below the next second survives the JSON round trip without carrying over.
  const QDateTime late = QDateTime(QDate(2025, 3, 3), QTime(9, 5, 7), Qt::LocalTime).addMSecs(999);
  const auto decoded = HistoryEntry::fromJson(entryAt(late).toJson());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->timestamp, late);
  EXPECT_EQ(decoded->pinKey(), QStringLiteral("2025-03-03 09:05:07|ja"));
}

// ---- hotkeys

TEST(HotkeyConfig, ModifierCodesAndFlags) {
  struct Case {
    uint16_t code;
    bool modifier;
    std::optional<uint32_t> flag;
  };
  // Each row gives a key code, whether it is a modifier, and its flag. Non-modifiers have no flag,
  // and pairs such as 54 and 55, or 58 and 61, share one flag.
  const Case cases[] = {
      {54, true, 0x100000}, {55, true, 0x100000}, {56, true, 0x20000}, {57, false, std::nullopt},
      {58, true, 0x80000},  {59, true, 0x40000},  {60, true, 0x20000}, {61, true, 0x80000},
      {62, true, 0x40000},  {63, true, 0x800000}, {53, false, std::nullopt}, {64, false, std::nullopt},
      {96, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HotkeyConfig::isModifierKeyCode(c.code), c.modifier) << c.code;
    EXPECT_EQ(HotkeyConfig::modifierFlag(c.code), c.flag) << c.code;
  }
}

TEST(HotkeyConfig, KeyNamesFallBackToTheLayoutThenToTheCode) {
  // Built-in names come first; a code with no built-in name falls to the Key(n) form.
  EXPECT_EQ(HotkeyConfig::keyName(63), QStringLiteral("fn"));
  EXPECT_EQ(HotkeyConfig::keyName(42), QStringLiteral("\\"));
  EXPECT_EQ(HotkeyConfig::keyName(50), QStringLiteral("`"));
  EXPECT_EQ(HotkeyConfig::keyName(176), QStringLiteral("F5"));
  EXPECT_EQ(HotkeyConfig::keyName(10), QStringLiteral("Key(10)"));

  // The layout provider supplies names for codes without a built-in one, and only when it returns
  // a non-empty string. The empty string for 110 falls back to Key(110), and nullopt for 49 keeps
  // the built-in Space.
  HotkeyConfig::setLayoutKeyNameProvider([](uint16_t code) -> std::optional<QString> {
    if (code == 10) return QStringLiteral("§");
    if (code == 110) return QString();
    return std::nullopt;
  });
  EXPECT_EQ(HotkeyConfig::keyName(10), QStringLiteral("§"));
  EXPECT_EQ(HotkeyConfig::keyName(110), QStringLiteral("Key(110)"));
  EXPECT_EQ(HotkeyConfig::keyName(49), QStringLiteral("Space"));
  // Passing an empty function removes the provider, so later tests see only built-in names.
  HotkeyConfig::setLayoutKeyNameProvider({});
}

TEST(HotkeyConfig, LegacyConversion) {
  const uint32_t control = 0x40000, option = 0x80000, shift = 0x20000, command = 0x100000;
  struct Case {
    uint16_t code;
    uint32_t modifiers;
    QList<uint16_t> codes;
    const char* name;
  };
  // The results show the conversion does not add one code per flag. With all four flags on 49,
  // only 55 is added. Code 61 with no flags gives no codes and keeps the stored name. The stray
  // bit 0x1 beside control leaves {59, 0}.
  const Case cases[] = {
      {96, 0, {96}, "F5"},
      {118, option, {58, 118}, "Left Option + F4"},
      {49, control | option | shift | command, {55, 49}, "Left Command + Space"},
      {61, 0, {}, "Stored Name"},
      {61, control | option | shift, {58, 56}, "Left Option + Left Shift"},
      {0, control | 0x1, {59, 0}, "Left Control + A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored name is passed in every case, but in this table only the case with no codes keeps
    // it.
    const HotkeyConfig converted = HotkeyConfig::fromLegacy(c.code, c.modifiers, QStringLiteral("Stored Name"));
    EXPECT_EQ(converted.keyCodes, c.codes);
    EXPECT_EQ(converted.displayName, QString::fromUtf8(c.name));
  }
}

TEST(HotkeyConfig, JsonFormAndEquality) {
  const HotkeyConfig chord({61, 118}, QStringLiteral("Right Option + F4"));
  EXPECT_EQ(HotkeyConfig::fromJson(chord.toJson()), chord);
  // Order of keyCodes is part of equality: the same codes reversed are unequal.
  EXPECT_NE(HotkeyConfig({118, 61}, chord.displayName), chord);

  // All of these are rejected: a code above 65535, a negative or fractional code, a missing or
  // non-string displayName, a null list, and a code given as text.
  const char* rejected[] = {
      R"({"keyCodes": [61, 65536], "displayName": "x"})", R"({"keyCodes": [-1], "displayName": "x"})",
      R"({"keyCodes": [1.5], "displayName": "x"})",       R"({"keyCodes": [61]})",
      R"({"keyCodes": null, "displayName": "x"})",        R"({"keyCodes": ["61"], "displayName": "x"})",
      R"({"keyCodes": [61], "displayName": 5})",
  };
  for (const char* json : rejected) EXPECT_EQ(HotkeyConfig::fromJson(object(json)), std::nullopt) << json;
  // 65535 itself is accepted, and the extra key is ignored.
  EXPECT_EQ(HotkeyConfig::fromJson(object(R"({"keyCodes": [65535], "displayName": "x", "more": 1})")),
            HotkeyConfig({65535}, "x"));
}

// ---- presets

ModelPreset samplePreset() {
  // The sample sets every field, so encoding must produce one key per field.
  return ModelPreset{QUuid::fromString(kId), "Fast", "qwen", "Qwen3-ASR-0.6B", "mlx-community/Qwen3-ASR-0.6B",
                     true, "llamacpp/refiner", true, false, "en", false, true, "Be brief."};
}

TEST(ModelPreset, JsonFormAndTolerantDecoding) {
  const ModelPreset preset = samplePreset();
  const QJsonObject encoded = preset.toJson().toObject();
  EXPECT_EQ(encoded.size(), 13);
  EXPECT_EQ(encoded.value("id").toString(), kId);
  EXPECT_EQ(ModelPreset::fromJson(encoded), preset);

  auto with = [&](const char* key, const QJsonValue& value) { return withKey(encoded, key, value); };
  struct Case {
    const char* label;
    QJsonObject json;
    std::optional<bool> removeFillers;  // none: must not decode
  };
  // A missing or null llmRemoveFillers defaults to true. A lower-case id is accepted and keeps the
  // sample's own false. A missing llmCustomPrompt, a bool given as text, a non-UUID id or a null
  // name rejects the preset.
  const Case cases[] = {
      {"no llmRemoveFillers", with("llmRemoveFillers", QJsonValue::Undefined), true},
      {"llmRemoveFillers null", with("llmRemoveFillers", QJsonValue::Null), true},
      {"llmRemoveFillers false", with("llmRemoveFillers", false), false},
      {"lower-case id", with("id", kId.toLower()), false},
      {"no llmCustomPrompt", with("llmCustomPrompt", QJsonValue::Undefined), std::nullopt},
      {"useLLMRefinement as text", with("useLLMRefinement", "true"), std::nullopt},
      {"id not a UUID", with("id", "preset-1"), std::nullopt},
      {"name null", with("name", QJsonValue::Null), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto decoded = ModelPreset::fromJson(c.json);
    ASSERT_EQ(decoded.has_value(), c.removeFillers.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->llmRemoveFillers, *c.removeFillers);
    }
  }

  ModelPreset renamed = preset;
  renamed.name = "Renamed";
  // Equality compares all fields, not only the id.
  EXPECT_NE(renamed, preset);
  EXPECT_EQ(renamed.id, preset.id);
}

// ---- style records

TEST(StyleRecords, SampleAndProfileJsonForms) {
  // createdAt at 0 reference seconds is midnight UTC on the reference date, as the check below
  // shows.
  const StyleSample typed{QUuid::fromString(kId), "Hello", StyleSample::SampleSource::manual, std::nullopt,
                          json::dateFromReferenceSeconds(0), std::nullopt};
  const QJsonObject encoded = typed.toJson().toObject();
  // Absent optional fields are left out of the JSON, and decoding treats null the same as absent.
  EXPECT_FALSE(encoded.contains("sourceURL"));
  EXPECT_FALSE(encoded.contains("embedding"));
  EXPECT_EQ(encoded.value("createdAt").toDouble(), 0.0);
  EXPECT_EQ(encoded.value("source").toString(), QStringLiteral("manual"));
  EXPECT_EQ(StyleSample::fromJson(encoded), typed);
  EXPECT_EQ(typed.createdAt, QDateTime(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc()));

  QJsonObject withNulls = encoded;
  withNulls.insert("sourceURL", QJsonValue::Null);
  withNulls.insert("embedding", QJsonValue::Null);
  EXPECT_EQ(StyleSample::fromJson(withNulls), typed);

  StyleSample fromWeb = typed;
  fromWeb.source = StyleSample::SampleSource::url;
  fromWeb.sourceURL = "https://example.org/post";
  fromWeb.embedding = QList<float>{0.1f, -2.5f, 3.0f};
  EXPECT_EQ(StyleSample::fromJson(fromWeb.toJson()), fromWeb);

  StyleSample otherVector = fromWeb;
  otherVector.embedding = QList<float>{0.1f, -2.5f};
  EXPECT_NE(otherVector, fromWeb);
  // The hash covers the embedding, so vectors of different length hash apart here.
  EXPECT_NE(qHash(otherVector), qHash(fromWeb));

  for (const char* bad : {"source", "text", "createdAt"}) {
    QJsonObject o = encoded;
    // An unknown source name, or a null text or createdAt, each make decoding fail.
    o.insert(bad, bad == std::string("source") ? QJsonValue("pasted") : QJsonValue(QJsonValue::Null));
    EXPECT_EQ(StyleSample::fromJson(o), std::nullopt) << bad;
  }
  QJsonObject badVector = encoded;
  // A single non-number in the embedding array rejects the whole sample.
  badVector.insert("embedding", QJsonArray{1, "2"});
  EXPECT_EQ(StyleSample::fromJson(badVector), std::nullopt);

  // generatedAt with a half-second fraction must round-trip exactly.
  const StyleProfile profile{"Short sentences.", json::dateFromReferenceSeconds(86400.5), 12};
  const auto decodedProfile = StyleProfile::fromJson(profile.toJson());
  ASSERT_TRUE(decodedProfile);
  EXPECT_EQ(decodedProfile->summary, profile.summary);
  EXPECT_EQ(decodedProfile->generatedAt, profile.generatedAt);
  EXPECT_EQ(decodedProfile->sampleCount, 12);
  QJsonObject noCount = profile.toJson().toObject();
  noCount.remove("sampleCount");
  // sampleCount is required; without it no profile decodes.
  EXPECT_EQ(StyleProfile::fromJson(noCount).has_value(), false);
}

// ---- migration notices

TEST(MigrationNotice, ExistsOnlyWithAnEvent) {
  // make gives nullopt only when both events are absent. With either event it gives a notice whose
  // other event is empty.
  EXPECT_EQ(MigrationNotice::make(std::nullopt, std::nullopt).has_value(), false);

  const auto llmOnly = MigrationNotice::make(std::nullopt, LLMMigrationEvent::disabledRefinement("old-model"));
  ASSERT_TRUE(llmOnly);
  EXPECT_FALSE(llmOnly->asrEvent());
  EXPECT_EQ(llmOnly->llmEvent()->previousID, QStringLiteral("old-model"));

  const auto asrOnly =
      MigrationNotice::make(ASRMigrationEvent::modelRemoved("qwen", "old-asr", "Original"), std::nullopt);
  ASSERT_TRUE(asrOnly);
  EXPECT_FALSE(asrOnly->llmEvent());
  // The ASR event holds a variant, so get_if checks that the alternative is ModelRemoved before
  // previousModel is read.
  const auto* removed = std::get_if<ASRMigrationEvent::ModelRemoved>(&asrOnly->asrEvent()->value);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->previousModel, QStringLiteral("old-asr"));
}

// ---- download task

TEST(ModelDownloadTask, NotifiesOnlyRealChangesAndCancelKeepsTheFigures) {
  ModelDownloadTask task("mlx-community/Qwen3-ASR-1.7B-8bit");
  // The spies count emissions, so the test can check that setting an unchanged value emits
  // nothing.
  QSignalSpy progress(&task, &ModelDownloadTask::progressChanged);
  QSignalSpy error(&task, &ModelDownloadTask::errorChanged);
  QSignalSpy downloading(&task, &ModelDownloadTask::isDownloadingChanged);
  QSignalSpy handle(&task, &ModelDownloadTask::taskChanged);

  EXPECT_FALSE(task.isDownloading());
  EXPECT_EQ(task.progress(), 0.0);
  EXPECT_EQ(task.totalBytes(), 0u);
  EXPECT_FALSE(task.error());

  // Setting the same progress or error twice emits once; clearing the error to nullopt is a change
  // and emits.
  task.setProgress(0.25);
  task.setProgress(0.25);
  EXPECT_EQ(progress.count(), 1);
  task.setError(QStringLiteral("Not enough disk space"));
  task.setError(QStringLiteral("Not enough disk space"));
  EXPECT_EQ(error.count(), 1);
  task.setError(std::nullopt);
  EXPECT_EQ(error.count(), 2);

  // Without a task, cancel only clears isDownloading; twice is harmless.
  task.setIsDownloading(true);
  task.cancel();
  task.cancel();
  EXPECT_FALSE(task.isDownloading());
  // Two emissions: one for setting true and one for the first cancel, since the second cancel
  // finds it already false. No task was set, so taskChanged never fired.
  EXPECT_EQ(downloading.count(), 2);
  EXPECT_EQ(handle.count(), 0);

  auto running = std::make_shared<CancellationToken>();
  task.setTask(running);
  // Setting the same shared_ptr again is no change. A different token is a change even though both
  // are fresh, so the setter compares pointers.
  task.setTask(running);
  EXPECT_EQ(handle.count(), 1);
  task.setTask(std::make_shared<CancellationToken>());
  EXPECT_EQ(handle.count(), 2);
  task.setTask(running);
  task.setIsDownloading(true);
  task.setDownloadedBytes(1000);
  // With a task set, cancel cancels that token and clears the task and isDownloading, but progress
  // and downloaded bytes stay as they were.
  task.cancel();
  EXPECT_TRUE(running->isCancelled());
  EXPECT_FALSE(task.task());
  EXPECT_FALSE(task.isDownloading());
  EXPECT_EQ(task.progress(), 0.25);
  EXPECT_EQ(task.downloadedBytes(), 1000u);
}

}  // namespace
