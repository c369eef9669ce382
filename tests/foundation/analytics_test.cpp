/*
 * Checks AnalyticsService against a FoundationRig by reading back the JSON lines appended to the
 * events file. It covers the parameters of each typed event and the file's permissions. It also
 * covers writes skipped while collection is off or before the client is configured, the install
 * date kept across a reopened store, and user properties built from a fake cpuinfo file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QJsonArray>

#include "FoundationTestRig.h"

using namespace parlwise;
using namespace parlwise::test;

namespace {

// Writes the cpuinfo file at the path the rig hands to AnalyticsService, so tests control
// chip_model. ASSERT_TRUE here only returns from this helper.
void writeCpuInfo(const FoundationRig& rig, const QByteArray& text) {
  QFile file(rig.home.root() + "/cpuinfo");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text);
}

// Collects userProperty lines into a name-to-value map; a later line for the same name replaces an
// earlier one.
QMap<QString, QString> userProperties(const FoundationRig& rig) {
  QMap<QString, QString> properties;
  for (const QJsonObject& line : rig.analyticsLines())
    if (line.contains("userProperty")) properties.insert(line.value("userProperty").toString(), line.value("value").toString());
  return properties;
}

TEST(AnalyticsService, EventsCarryTheirParametersWithTheirKinds) {
  FoundationRig rig;
  AnalyticsService& a = *rig.analytics;
  // The empty engine name comes out as apple in the first event's parameters.
  a.logRecordingCompleted({AnalyticsService::engineName(""), "ja", 2.5, 12, true, false, "push_to_talk"});
  a.logLLMRefinementCompleted({"llamacpp", "llamacpp/refiner", 10, 20, 30, 1.5, 2.5, 100.0, 50.0, 80.0, 512.0,
                               "valid"});
  a.logSessionEnd(3.0, 0, false);
  a.logRecordingFailed("AudioCaptureError", "apple", "processing_batch");
  a.logEvent("asr_completed", {{"engine", "qwen"}, {"latency_ms", 12.5}, {"char_count", 7}});

  const QList<QJsonObject> lines = rig.analyticsLines();
  ASSERT_EQ(lines.size(), 5);
  EXPECT_EQ(lines[0].value("event").toString(), QStringLiteral("recording_completed"));
  EXPECT_EQ(lines[0].value("parameters").toObject(),
            QJsonObject({{"engine", "apple"}, {"language", "ja"}, {"duration_sec", 2.5}, {"char_count", 12},
                         {"used_llm", true}, {"used_dictionary", false}, {"mode", "push_to_talk"}}));
  const QJsonObject metrics = lines[1].value("parameters").toObject();
  // QJsonObject keys come back sorted, so this list also pins the exact set of twelve parameter
  // names, one per value passed.
  EXPECT_EQ(metrics.keys(), QStringList({"backend", "cpu_peak_percent", "decode_ms", "decode_tps", "model_id",
                                         "output_chars", "output_tokens", "prefill_ms", "prefill_tps",
                                         "prompt_tokens", "resident_memory_mb", "validator_outcome"}));
  EXPECT_EQ(metrics.value("prefill_tps"), QJsonValue(100.0));
  // The value 30 comes back as the output_chars integer.
  EXPECT_EQ(metrics.value("output_chars"), QJsonValue(30));
  EXPECT_EQ(lines[2].value("parameters").toObject().value("abnormal"), QJsonValue(false));
  EXPECT_EQ(lines[3].value("parameters").toObject().value("context"), QJsonValue("processing_batch"));
  EXPECT_EQ(lines[4].value("event").toString(), QStringLiteral("asr_completed"));

  struct stat info {};
  ASSERT_EQ(stat(rig.eventsPath.toLocal8Bit().constData(), &info), 0);
  // The events file is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AnalyticsService, NothingIsWrittenWhileCollectionIsOffOrBeforeConfiguration) {
  FoundationRig rig;
  rig.client.setCollectionEnabled(false);
  rig.analytics->logHotkeyTriggered("push_to_talk");
  rig.analytics->setUserProperties("", false, "balance", 0, "ja");
  // With collection off, neither the event nor the user properties create the file.
  EXPECT_FALSE(QFile::exists(rig.eventsPath));

  AnalyticsClient early;
  // Events logged before the client is configured are dropped, so only the one logged after
  // configure reaches the file.
  AnalyticsService service(early, *rig.store, rig.clock);
  service.logHotkeyTriggered("push_to_talk");
  early.configure(rig.eventsPath, true);
  service.logHotkeyTriggered("hands_free_toggle");
  const QList<QJsonObject> lines = rig.analyticsLines();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_EQ(lines[0].value("parameters").toObject(), QJsonObject({{"action", "hands_free_toggle"}}));
}

TEST(AnalyticsService, InstallDateAndDaysSinceInstall) {
  FoundationRig rig;
  // The first call stores the clock's wall time in seconds and reports zero days.
  EXPECT_EQ(rig.analytics->settleInstallDate(), 0);
  const double stored = rig.store->doubleForKey("installDate", 0);
  EXPECT_DOUBLE_EQ(stored, rig.clock.wallNow().toMSecsSinceEpoch() / 1000.0);
  // 36 hours is 1.5 days, counted as 1, and the reopened store keeps the first stored date.
  rig.clock.advance(std::chrono::hours(36));
  rig.reopenStore();
  EXPECT_EQ(rig.analytics->settleInstallDate(), 1);
  EXPECT_DOUBLE_EQ(rig.store->doubleForKey("installDate", 0), stored);
}

TEST(AnalyticsService, UserPropertiesWithAndWithoutAProcessorBrand) {
  struct Case {
    QByteArray cpuinfo;
    std::optional<QString> chip;
  };
  // A model name with trailing spaces, repeated per processor, gives the trimmed first name. A
  // file with no model name line, or one whose bytes are not valid text, gives no chip_model.
  const Case cases[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz  \n"
       "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n",
       QStringLiteral("Intel(R) Xeon(R) CPU @ 2.20GHz")},
      {"processor\t: 0\nBogoMIPS\t: 48.00\n", std::nullopt},
      {"model name\t: \xff\xfe\n", std::nullopt},
  };
  for (const Case& c : cases) {
    FoundationRig rig;
    writeCpuInfo(rig, c.cpuinfo);
    rig.analytics->settleInstallDate();
    rig.analytics->setUserProperties("", true, "bestQuality", 4, "ja");
    const QMap<QString, QString> properties = userProperties(rig);
    EXPECT_EQ(properties.value("asr_engine"), QStringLiteral("apple"));
    EXPECT_EQ(properties.value("llm_enabled"), QStringLiteral("true"));
    EXPECT_EQ(properties.value("app_mode"), QStringLiteral("bestQuality"));
    EXPECT_EQ(properties.value("dictionary_count"), QStringLiteral("4"));
    EXPECT_EQ(properties.value("ui_language"), QStringLiteral("ja"));
    EXPECT_EQ(properties.value("days_since_install"), QStringLiteral("0"));
    // memory_gb and os_version come from the machine running the test, so only their form is
    // checked.
    EXPECT_GE(properties.value("memory_gb").toInt(), 1);
    EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(properties.value("os_version")).hasMatch());
    EXPECT_EQ(properties.contains("chip_model"), c.chip.has_value());
    if (c.chip) {
      EXPECT_EQ(properties.value("chip_model"), *c.chip);
    }
  }
}

}  // namespace
