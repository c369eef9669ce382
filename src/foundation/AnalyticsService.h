#pragma once
// The one place through which usage events and user properties reach the analytics client.
// It keeps no state and filters nothing: the client's collection switch decides.
#include <QString>
#include <QVariantMap>
#include <optional>

namespace parlwise {

class AnalyticsClient;
class Clock;
class UserDefaultsStore;

class AnalyticsService {
 public:
  struct RecordingParams {
    QString engine;
    QString language;
    double durationSec = 0;
    qint64 charCount = 0;
    bool usedLLM = false;
    bool usedDictionary = false;
    QString mode;
  };

  struct LLMRefinementMetrics {
    QString backend;
    QString modelID;
    qint64 promptTokens = 0;
    qint64 outputTokens = 0;
    qint64 outputChars = 0;
    double prefillMs = 0;
    double decodeMs = 0;
    double prefillTokensPerSec = 0;
    double decodeTokensPerSec = 0;
    double cpuPeakPercent = 0;
    double residentMemoryMB = 0;
    QString validatorOutcome;
  };

  // Over the shared client and store, the system clock and /proc/cpuinfo.
  static AnalyticsService& shared();

  AnalyticsService(AnalyticsClient& client, UserDefaultsStore& store, Clock& clock,
                   QString cpuInfoPath = QStringLiteral("/proc/cpuinfo"));

  AnalyticsClient& client() const { return client_; }

  // "apple" for the empty engine setting, else the setting: the "engine" value of events.
  static QString engineName(const QString& selectedASREngine);

  void logRecordingFailed(const QString& errorType, const QString& engine, const QString& context);
  void logSettingsChanged(const QString& settingName, const QString& newValue);
  void logDictionaryEntryAdded(qint64 entryCount);
  void logSessionEnd(double durationSec, qint64 recordingsCount, bool abnormal);
  void logPermissionStatus(const QString& mic, const QString& accessibility, const QString& inputMonitoring);
  void logAppSessionStart(qint64 daysSinceInstall);
  void logOnboardingStepCompleted(const QString& step, qint64 durationSec);
  void logOnboardingCompleted(bool aiModeEnabled, const QString& language);
  void logFirstRecording(const QString& engine, const QString& language, bool success);
  void logRecordingCompleted(const RecordingParams& params);
  void logRecordingSkipped(const QString& reason);
  void logLLMRefinementCompleted(const LLMRefinementMetrics& metrics);
  void logRefinementOptionUsed(const QString& option);
  void logRefinementFallback(const QString& reason, const QString& backend, const QString& modelID);
  void logHotkeyTriggered(const QString& action);
  void logHistoryFeatureUsed(const QString& feature, qint64 resultCount);
  void logDictionaryReplacementHit(qint64 hitCount, qint64 dictSize);
  void logModelDownloadRetry(const QString& modelID, qint64 attemptCount, const QString& errorType);
  // For the events their callers assemble ("asr_completed", "model_download", ...).
  void logEvent(const QString& name, const QVariantMap& parameters);

  // Stores the current time under "installDate" when none is stored; gives the whole days
  // since installation.
  qint64 settleInstallDate();
  qint64 daysSinceInstall() const;

  void setUserProperties(const QString& asrEngine, bool llmEnabled, const QString& appMode, qint64 dictionaryCount,
                         const QString& language);

  // The processor's brand text from the cpuinfo file; none when it reports none.
  std::optional<QString> chipModel() const;
  static std::optional<QString> chipModelFromCpuInfo(const QByteArray& cpuinfo);

 private:
  AnalyticsClient& client_;
  UserDefaultsStore& store_;
  Clock& clock_;
  QString cpuInfoPath_;
};

}  // namespace parlwise
