/*
 * Turns application events into named analytics records with fixed snake_case parameter keys and
 * hands them to the analytics client, which drops them while collection is off. It also keeps the
 * install date in the user-defaults store and derives the days since then from the injected clock.
 * It reports a set of user properties that includes memory size, kernel version and, when the CPU
 * info file yields one, the processor name. The client, store and clock are references the service
 * does not own; shared() wires in the process-wide instances.
 */
#include "foundation/AnalyticsService.h"

#include "foundation/ProcessMemory.h"

#include <QFile>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>

#include "foundation/AnalyticsClient.h"
#include "foundation/UserDefaultsStore.h"
#include "foundation/async/Clock.h"

namespace parlwise {
namespace {
// Stored as seconds since the epoch in a double; 0 means no date has been recorded yet.
const QString kInstallDateKey = QStringLiteral("installDate");

// The kernel release ("6.1.0-18-amd64") as major.minor.patch.
QString operatingSystemVersion() {
  struct utsname names {};
  if (uname(&names) != 0) return QStringLiteral("0.0.0");
  const QString release = QString::fromLocal8Bit(names.release);
  QList<int> parts;
  // "6.1.0-18-amd64" splits into "6", "1" and "0-18-amd64": the third piece yields 0 and stops at
  // its dash, giving 6.1.0. "5.15" is padded to 5.15.0, and a failing uname or a release that
  // starts with a non-digit gives 0.0.0.
  for (const QString& piece : release.split(QLatin1Char('.'))) {
    int digits = 0;
    while (digits < piece.size() && piece.at(digits).isDigit()) ++digits;
    if (digits == 0) break;
    parts << piece.left(digits).toInt();
    // A piece with trailing non-digits ends the scan, as does a third number.
    if (digits < piece.size() || parts.size() == 3) break;
  }
  while (parts.size() < 3) parts << 0;
  return QStringLiteral("%1.%2.%3").arg(parts[0]).arg(parts[1]).arg(parts[2]);
}
}  // namespace

AnalyticsService& AnalyticsService::shared() {
  static AnalyticsService service(AnalyticsClient::shared(), UserDefaultsStore::shared(), Clock::system());
  return service;
}

// The references are kept, not copied, so the client, store and clock must outlive the service;
// chipModel reads from cpuInfoPath_.
AnalyticsService::AnalyticsService(AnalyticsClient& client, UserDefaultsStore& store, Clock& clock,
                                   QString cpuInfoPath)
    : client_(client), store_(store), clock_(clock), cpuInfoPath_(std::move(cpuInfoPath)) {}

// An empty engine selection is reported under a fixed default engine name; any other value passes
// through.
QString AnalyticsService::engineName(const QString& selectedASREngine) {
  return selectedASREngine.isEmpty() ? QStringLiteral("apple") : selectedASREngine;
}

// Every log method funnels through here, so all records obey the client's configured and
// collection switches.
void AnalyticsService::logEvent(const QString& name, const QVariantMap& parameters) {
  client_.logEvent(name, parameters);
}

void AnalyticsService::logRecordingFailed(const QString& errorType, const QString& engine, const QString& context) {
  logEvent(QStringLiteral("recording_failed"),
           {{QStringLiteral("error_type"), errorType},
            {QStringLiteral("engine"), engine},
            {QStringLiteral("context"), context}});
}

void AnalyticsService::logSettingsChanged(const QString& settingName, const QString& newValue) {
  logEvent(QStringLiteral("settings_changed"),
           {{QStringLiteral("setting_name"), settingName}, {QStringLiteral("new_value"), newValue}});
}

void AnalyticsService::logDictionaryEntryAdded(qint64 entryCount) {
  logEvent(QStringLiteral("dictionary_entry_added"), {{QStringLiteral("entry_count"), entryCount}});
}

// QVariantMap keeps the kinds: the duration stays a double, the count an integer and abnormal a
// Boolean in the JSON line.
void AnalyticsService::logSessionEnd(double durationSec, qint64 recordingsCount, bool abnormal) {
  logEvent(QStringLiteral("session_end"),
           {{QStringLiteral("duration_sec"), durationSec},
            {QStringLiteral("recordings_count"), recordingsCount},
            {QStringLiteral("abnormal"), abnormal}});
}

void AnalyticsService::logPermissionStatus(const QString& mic, const QString& accessibility,
                                           const QString& inputMonitoring) {
  logEvent(QStringLiteral("permission_status"),
           {{QStringLiteral("mic"), mic},
            {QStringLiteral("accessibility"), accessibility},
            {QStringLiteral("input_monitoring"), inputMonitoring}});
}

void AnalyticsService::logAppSessionStart(qint64 daysSinceInstall) {
  logEvent(QStringLiteral("app_session_start"), {{QStringLiteral("days_since_install"), daysSinceInstall}});
}

void AnalyticsService::logOnboardingStepCompleted(const QString& step, qint64 durationSec) {
  logEvent(QStringLiteral("onboarding_step_completed"),
           {{QStringLiteral("step"), step}, {QStringLiteral("duration_sec"), durationSec}});
}

void AnalyticsService::logOnboardingCompleted(bool aiModeEnabled, const QString& language) {
  logEvent(QStringLiteral("onboarding_completed"),
           {{QStringLiteral("ai_mode_enabled"), aiModeEnabled}, {QStringLiteral("language"), language}});
}

void AnalyticsService::logFirstRecording(const QString& engine, const QString& language, bool success) {
  logEvent(QStringLiteral("first_recording"),
           {{QStringLiteral("engine"), engine},
            {QStringLiteral("language"), language},
            {QStringLiteral("success"), success}});
}

// One record from the completed recording's parameters, keyed in snake_case.
void AnalyticsService::logRecordingCompleted(const RecordingParams& p) {
  logEvent(QStringLiteral("recording_completed"),
           {{QStringLiteral("engine"), p.engine},
            {QStringLiteral("language"), p.language},
            {QStringLiteral("duration_sec"), p.durationSec},
            {QStringLiteral("char_count"), p.charCount},
            {QStringLiteral("used_llm"), p.usedLLM},
            {QStringLiteral("used_dictionary"), p.usedDictionary},
            {QStringLiteral("mode"), p.mode}});
}

void AnalyticsService::logRecordingSkipped(const QString& reason) {
  logEvent(QStringLiteral("recording_skipped"), {{QStringLiteral("reason"), reason}});
}

// Timing, throughput and resource figures go out as given; none is computed here.
void AnalyticsService::logLLMRefinementCompleted(const LLMRefinementMetrics& m) {
  logEvent(QStringLiteral("llm_refinement_completed"),
           {{QStringLiteral("backend"), m.backend},
            {QStringLiteral("model_id"), m.modelID},
            {QStringLiteral("prompt_tokens"), m.promptTokens},
            {QStringLiteral("output_tokens"), m.outputTokens},
            {QStringLiteral("output_chars"), m.outputChars},
            {QStringLiteral("prefill_ms"), m.prefillMs},
            {QStringLiteral("decode_ms"), m.decodeMs},
            {QStringLiteral("prefill_tps"), m.prefillTokensPerSec},
            {QStringLiteral("decode_tps"), m.decodeTokensPerSec},
            {QStringLiteral("cpu_peak_percent"), m.cpuPeakPercent},
            {QStringLiteral("resident_memory_mb"), m.residentMemoryMB},
            {QStringLiteral("validator_outcome"), m.validatorOutcome}});
}

void AnalyticsService::logRefinementOptionUsed(const QString& option) {
  logEvent(QStringLiteral("refinement_option_used"), {{QStringLiteral("option"), option}});
}

void AnalyticsService::logRefinementFallback(const QString& reason, const QString& backend, const QString& modelID) {
  logEvent(QStringLiteral("refinement_fallback"),
           {{QStringLiteral("reason"), reason},
            {QStringLiteral("backend"), backend},
            {QStringLiteral("model_id"), modelID}});
}

void AnalyticsService::logHotkeyTriggered(const QString& action) {
  logEvent(QStringLiteral("hotkey_triggered"), {{QStringLiteral("action"), action}});
}

void AnalyticsService::logHistoryFeatureUsed(const QString& feature, qint64 resultCount) {
  logEvent(QStringLiteral("history_feature_used"),
           {{QStringLiteral("feature"), feature}, {QStringLiteral("result_count"), resultCount}});
}

void AnalyticsService::logDictionaryReplacementHit(qint64 hitCount, qint64 dictSize) {
  logEvent(QStringLiteral("dictionary_replacement_hit"),
           {{QStringLiteral("hit_count"), hitCount}, {QStringLiteral("dict_size"), dictSize}});
}

void AnalyticsService::logModelDownloadRetry(const QString& modelID, qint64 attemptCount, const QString& errorType) {
  logEvent(QStringLiteral("model_download_retry"),
           {{QStringLiteral("model_id"), modelID},
            {QStringLiteral("attempt_count"), attemptCount},
            {QStringLiteral("error_type"), errorType}});
}

// Writes the current time only when no install date is stored, so later calls keep the first date.
qint64 AnalyticsService::settleInstallDate() {
  if (store_.doubleForKey(kInstallDateKey, 0) == 0)
    store_.set(kInstallDateKey, static_cast<double>(clock_.wallNow().toMSecsSinceEpoch()) / 1000.0);
  return daysSinceInstall();
}

qint64 AnalyticsService::daysSinceInstall() const {
  const double installed = store_.doubleForKey(kInstallDateKey, 0);
  const double now = static_cast<double>(clock_.wallNow().toMSecsSinceEpoch()) / 1000.0;
  // The seconds between the two times are divided by 86400 and truncated: 129600 seconds (1.5
  // days) reports 1.
  return static_cast<qint64>(std::trunc((now - installed) / 86400.0));
}

// Sends one property per call. Every value is a string, so Booleans become "true" or "false" and
// counts become decimal text.
void AnalyticsService::setUserProperties(const QString& asrEngine, bool llmEnabled, const QString& appMode,
                                         qint64 dictionaryCount, const QString& language) {
  client_.setUserProperty(QStringLiteral("asr_engine"), engineName(asrEngine));
  client_.setUserProperty(QStringLiteral("llm_enabled"), llmEnabled ? QStringLiteral("true") : QStringLiteral("false"));
  client_.setUserProperty(QStringLiteral("app_mode"), appMode);
  client_.setUserProperty(QStringLiteral("dictionary_count"), QString::number(dictionaryCount));
  client_.setUserProperty(QStringLiteral("ui_language"), language);
  // Converts bytes to GiB and rounds with %.0f, so about 15.6 GiB gives "16".
  client_.setUserProperty(QStringLiteral("memory_gb"),
                          QString::asprintf("%.0f", physicalMemoryBytes() / (1024.0 * 1024.0 * 1024.0)));
  client_.setUserProperty(QStringLiteral("os_version"), operatingSystemVersion());
  // The chip model is sent only when the CPU info file yields one.
  if (const auto chip = chipModel()) client_.setUserProperty(QStringLiteral("chip_model"), *chip);
  // Uses the stored date without settling it; settleInstallDate is what records the date.
  client_.setUserProperty(QStringLiteral("days_since_install"), QString::number(daysSinceInstall()));
}

// An unreadable file yields no model.
std::optional<QString> AnalyticsService::chipModel() const {
  QFile file(cpuInfoPath_);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return chipModelFromCpuInfo(file.readAll());
}

// Fields are tried in order, and within each field the first matching line decides. A line like
// "model name\t: X" matches once its key is trimmed, and its value is returned trimmed.
std::optional<QString> AnalyticsService::chipModelFromCpuInfo(const QByteArray& cpuinfo) {
  // x86 names the brand "model name"; some other architectures only "Model" or "Hardware".
  for (const char* field : {"model name", "Model", "Hardware"}) {
    for (const QByteArray& line : cpuinfo.split('\n')) {
      const int colon = line.indexOf(':');
      if (colon < 0 || line.left(colon).trimmed() != field) continue;
      const QByteArray raw = line.mid(colon + 1);
      const QString text = QString::fromUtf8(raw).trimmed();
      // An empty value, or invalid UTF-8 that fromUtf8 turns into replacement characters, ends the
      // search with no model instead of trying later lines or fields.
      if (text.contains(QChar::ReplacementCharacter) || text.isEmpty()) return std::nullopt;
      return text;
    }
  }
  return std::nullopt;
}

}  // namespace parlwise
