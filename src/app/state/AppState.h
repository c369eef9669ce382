/*
 * Most scalar properties are stored here and written through assign(), which hands each field and
 * its signal to assignNotifying. The recording-related ones are not stored here but read and
 * written through dictation_, whose signals the constructor forwards under AppState's own names.
 * Lists and optional records are written directly and notify on every write. Dictation and
 * preset-switching code reach the object through DictationHost and PresetSwitchHost, implemented
 * by the members marked override. Only the Q_PROPERTY values can be bound from QML; the error,
 * failure, cache-list and notice values are for C++ callers.
 */
#pragma once
// The one observable object holding what the running application is doing right now; the running
// dictation's own state is part of it. Confined to the main thread; nothing in it is persisted.
#include <QObject>
#include <QString>
#include <QVector>
#include <cstdint>
#include <optional>
#include <utility>

#include "coordination/PresetSwitchHost.h"
#include "dictation/state/DictationHost.h"
#include "dictation/state/DictationState.h"
#include "foundation/MigrationNotice.h"
#include "models/ModelCacheScanner.h"

namespace parlwise {

// A dictation language: code is what the selection and the settings store and compare, and name is
// the native label the menus show.
struct LanguageOption {
  QString code;
  QString name;
  bool operator==(const LanguageOption&) const = default;
};

// Why the last load of a speech model failed, until a load of that model succeeds.
struct SpeechModelLoadFailure {
  // Only one failure is held, so setting another replaces it, and nullopt means none.
  QString modelID;
  QString reason;
  bool operator==(const SpeechModelLoadFailure&) const = default;
};

// The fixed table of dictation languages, in display order.
const QVector<LanguageOption>& languageTable();
// Languages the platform speech analyser engine ("apple_v2") accepts.
bool isSpeechAnalyzerLanguage(const QString& code);
// The languages a speech engine offers, in table order.
QVector<LanguageOption> languageOptions(const QString& engineID);

using LegacyCacheModel = std::pair<QString, std::uint64_t>;

// Inherits the two host interfaces so dictation and preset-switching code reach this object
// through them. QObject comes first among the bases, as moc requires.
class AppState : public QObject, public DictationHost, public PresetSwitchHost {
  Q_OBJECT
  Q_PROPERTY(RecordingState recordingState READ recordingState WRITE setRecordingState NOTIFY recordingStateChanged)
  Q_PROPERTY(bool isHandsFree READ isHandsFree WRITE setIsHandsFree NOTIFY isHandsFreeChanged)
  Q_PROPERTY(QString transcribedText READ transcribedText WRITE setTranscribedText NOTIFY transcribedTextChanged)
  Q_PROPERTY(QString streamingText READ streamingText WRITE setStreamingText NOTIFY streamingTextChanged)
  Q_PROPERTY(QString selectedLanguage READ selectedLanguage WRITE setSelectedLanguage NOTIFY selectedLanguageChanged)
  Q_PROPERTY(bool isModelLoaded READ isModelLoaded WRITE setIsModelLoaded NOTIFY isModelLoadedChanged)
  Q_PROPERTY(PermissionStatus micPermission READ micPermission WRITE setMicPermission NOTIFY micPermissionChanged)
  Q_PROPERTY(PermissionStatus accessibilityPermission READ accessibilityPermission WRITE setAccessibilityPermission
                 NOTIFY accessibilityPermissionChanged)
  Q_PROPERTY(PermissionStatus inputMonitoringPermission READ inputMonitoringPermission WRITE
                 setInputMonitoringPermission NOTIFY inputMonitoringPermissionChanged)
  Q_PROPERTY(QString statusMessage READ statusMessage WRITE setStatusMessage NOTIFY statusMessageChanged)
  Q_PROPERTY(float audioLevel READ audioLevel WRITE setAudioLevel NOTIFY audioLevelChanged)
  Q_PROPERTY(bool isPresetSwitching READ isPresetSwitching WRITE setIsPresetSwitching NOTIFY isPresetSwitchingChanged)
  Q_PROPERTY(bool isInitialized READ isInitialized WRITE setIsInitialized NOTIFY isInitializedChanged)
  Q_PROPERTY(bool legacyCacheFound READ legacyCacheFound WRITE setLegacyCacheFound NOTIFY legacyCacheFoundChanged)

 public:
  explicit AppState(QObject* parent = nullptr);

  // What the dictation writes; the properties below read it through.
  DictationState& dictation() override { return dictation_; }
  // This const overload isn't part of the host interface; it is for read-only callers.
  const DictationState& dictation() const { return dictation_; }

  // This pair, the next three and audioLevel store nothing here. They forward to dictation_, whose
  // signals, relayed in the constructor, serve as their NOTIFY signals.
  RecordingState recordingState() const { return dictation_.recordingState(); }
  void setRecordingState(RecordingState v) { dictation_.setRecordingState(v); }
  bool isHandsFree() const { return dictation_.isHandsFree(); }
  void setIsHandsFree(bool v) { dictation_.setIsHandsFree(v); }
  QString transcribedText() const { return dictation_.transcribedText(); }
  void setTranscribedText(const QString& v) { dictation_.setTranscribedText(v); }
  QString streamingText() const { return dictation_.streamingText(); }
  void setStreamingText(const QString& v) { dictation_.setStreamingText(v); }
  // Starts as "ja" until something sets it; the language menu writes it together with the
  // settings.
  QString selectedLanguage() const override { return _selectedLanguage; }
  void setSelectedLanguage(const QString& v) { assign(_selectedLanguage, v, &AppState::selectedLanguageChanged); }
  bool isModelLoaded() const { return _isModelLoaded; }
  void setIsModelLoaded(bool v) override { assign(_isModelLoaded, v, &AppState::isModelLoadedChanged); }
  PermissionStatus micPermission() const { return _micPermission; }
  // Only the microphone setter is part of a host interface; the other two permission setters are
  // for callers holding AppState itself.
  void setMicPermission(PermissionStatus v) override { assign(_micPermission, v, &AppState::micPermissionChanged); }
  PermissionStatus accessibilityPermission() const { return _accessibilityPermission; }
  void setAccessibilityPermission(PermissionStatus v) {
    assign(_accessibilityPermission, v, &AppState::accessibilityPermissionChanged);
  }
  PermissionStatus inputMonitoringPermission() const { return _inputMonitoringPermission; }
  void setInputMonitoringPermission(PermissionStatus v) {
    assign(_inputMonitoringPermission, v, &AppState::inputMonitoringPermissionChanged);
  }
  QString statusMessage() const { return _statusMessage; }
  void setStatusMessage(const QString& v) override { assign(_statusMessage, v, &AppState::statusMessageChanged); }
  // Stored in dictation_ as a float; the overlay's view model hands it to QML as a qreal.
  float audioLevel() const { return dictation_.audioLevel(); }
  void setAudioLevel(float v) { dictation_.setAudioLevel(v); }
  // Not a Q_PROPERTY, so QML can't bind it and C++ callers connect to llmLoadErrorChanged instead;
  // nullopt means no error.
  std::optional<QString> llmLoadError() const { return _llmLoadError; }
  void setLlmLoadError(const std::optional<QString>& v) override { assign(_llmLoadError, v, &AppState::llmLoadErrorChanged); }
  std::optional<SpeechModelLoadFailure> speechModelLoadFailure() const { return _speechModelLoadFailure; }
  // Passing nullopt clears the failure.
  void setSpeechModelLoadFailure(const std::optional<SpeechModelLoadFailure>& v) {
    assign(_speechModelLoadFailure, v, &AppState::speechModelLoadFailureChanged);
  }
  bool isPresetSwitching() const override { return _isPresetSwitching; }
  void setIsPresetSwitching(bool v) override { assign(_isPresetSwitching, v, &AppState::isPresetSwitchingChanged); }
  bool isInitialized() const { return _isInitialized; }
  void setIsInitialized(bool v) { assign(_isInitialized, v, &AppState::isInitializedChanged); }
  bool legacyCacheFound() const { return _legacyCacheFound; }
  void setLegacyCacheFound(bool v) { assign(_legacyCacheFound, v, &AppState::legacyCacheFoundChanged); }
  // Lists notify on every write, equal or not.
  QVector<LegacyCacheModel> legacyCacheModels() const { return _legacyCacheModels; }
  void setLegacyCacheModels(const QVector<LegacyCacheModel>& v) {
    _legacyCacheModels = v;
    emit legacyCacheModelsChanged();
  }
  QList<ModelCacheScanner::OrphanEntry> legacyCacheEntries() const { return _legacyCacheEntries; }
  void setLegacyCacheEntries(const QList<ModelCacheScanner::OrphanEntry>& v) {
    _legacyCacheEntries = v;
    emit legacyCacheEntriesChanged();
  }
  // Records notify on every write too.
  std::optional<MigrationNotice> pendingMigrationNotice() const { return _pendingMigrationNotice; }
  // nullopt clears the notice, and clearing notifies just as setting does.
  void setPendingMigrationNotice(const std::optional<MigrationNotice>& v) {
    _pendingMigrationNotice = v;
    emit pendingMigrationNoticeChanged();
  }

 signals:
  void recordingStateChanged();
  void isHandsFreeChanged();
  void transcribedTextChanged();
  void streamingTextChanged();
  void selectedLanguageChanged();
  void isModelLoadedChanged();
  void micPermissionChanged();
  void accessibilityPermissionChanged();
  void inputMonitoringPermissionChanged();
  void statusMessageChanged();
  void audioLevelChanged();
  void llmLoadErrorChanged();
  void speechModelLoadFailureChanged();
  void isPresetSwitchingChanged();
  void isInitializedChanged();
  void legacyCacheFoundChanged();
  void legacyCacheModelsChanged();
  void legacyCacheEntriesChanged();
  void pendingMigrationNoticeChanged();

 private:
  // Binds assignNotifying to this object, so each setter names only its field, its value and its
  // signal. T is deduced from both field and value, so the two must be exactly the same type.
  template <typename T>
  void assign(T& field, const T& value, void (AppState::*changed)()) {
    assignNotifying(*this, field, value, changed);
  }

  // Held by value, so it lives and dies with AppState and the forwarded connections never outlive
  // it.
  DictationState dictation_;
  QString _selectedLanguage = QStringLiteral("ja");
  bool _isModelLoaded = false;
  // All three permissions stay unknown until a permission check writes them.
  PermissionStatus _micPermission = PermissionStatus::unknown;
  PermissionStatus _accessibilityPermission = PermissionStatus::unknown;
  PermissionStatus _inputMonitoringPermission = PermissionStatus::unknown;
  // An untranslated literal, shown until the first status message is written.
  QString _statusMessage = QStringLiteral("Initializing...");
  std::optional<QString> _llmLoadError;
  std::optional<SpeechModelLoadFailure> _speechModelLoadFailure;
  bool _isPresetSwitching = false;
  bool _isInitialized = false;
  bool _legacyCacheFound = false;
  QVector<LegacyCacheModel> _legacyCacheModels;
  QList<ModelCacheScanner::OrphanEntry> _legacyCacheEntries;
  std::optional<MigrationNotice> _pendingMigrationNotice;
};

}  // namespace parlwise
