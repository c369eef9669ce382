#pragma once
#include <optional>
// The settings window's root: the sidebar selection, the page of the selected section (made
// anew each time its section is chosen, dropped when another is) and the two one-time
// messages about replaced models and old model caches.
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <functional>
#include <qqmlintegration.h>

#include "ui/common/PermissionChecks.h"
#include "ui/common/RecorderSession.h"
#include "ui/settings/FeedbackSubmission.h"
#include "ui/settings/SettingsSection.h"

namespace parlwise {
class SettingsManager;
class AppState;
class ASRBenchmarkService;
class HintPromptService;
class PresetSwitchService;
class StyleLearningService;
class TextInjectionService;
class LLMService;
class TranscriptionHistoryService;
}  // namespace parlwise

namespace parlwise::ui {

struct DebugPageHandOffs {
  ASRBenchmarkService* asr = nullptr;
  std::function<void()> restartOnboarding;
};

struct SettingsPageServices {
  TranscriptionHistoryService* history = nullptr;
  TextInjectionService* injection = nullptr;
  StyleLearningService* styleLearning = nullptr;
  LLMService* llm = nullptr;
  std::function<void(const QString&)> showQuickDictionary;
  // Hides our windows and gives the focus back to the application the user came from.
  // Returns the X window asked to take the focus, if any.
  std::function<std::optional<quint32>()> leaveForPreviousApplication;
  // How the Feedback page's reports travel (tests capture them here).
  FeedbackTransport feedbackTransport = {};
  // The Debug page.
  DebugPageHandOffs debug = {};
};

struct SettingsServices {
  SettingsManager& settings;
  AppState& appState;
  HintPromptService& dictionary;
  std::function<PresetSwitchService&()> presetSwitch;
  RecorderSession::Factory recorderFactory;
  PermissionCheck permissions;
  std::function<void(bool)> onRecordingHotkey;
  // The General, Language, History, Learning and Feedback pages.
  SettingsPageServices pages = {};
  std::function<QObject*()> makeModelsPage = {};
  std::function<QObject*()> makeReadAloudPage = {};
};

class SettingsViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(QVariantList sidebar READ sidebar CONSTANT)
  Q_PROPERTY(int selectedSection READ selectedSection WRITE select NOTIFY selectedSectionChanged)
  Q_PROPERTY(QString selectedTitle READ selectedTitle NOTIFY selectedSectionChanged)
  Q_PROPERTY(QString selectedPage READ selectedPage NOTIFY selectedSectionChanged)
  Q_PROPERTY(QObject* page READ page NOTIFY selectedSectionChanged)
  Q_PROPERTY(bool showMigrationNotice READ showMigrationNotice NOTIFY noticesChanged)
  Q_PROPERTY(QString migrationMessage READ migrationMessage NOTIFY noticesChanged)
  Q_PROPERTY(bool showLegacyPrompt READ showLegacyPrompt NOTIFY noticesChanged)
  Q_PROPERTY(QString legacyMessage READ legacyMessage NOTIFY noticesChanged)
 public:
  SettingsViewModel(SettingsServices services, SettingsSection initialSection, QObject* parent = nullptr);
  ~SettingsViewModel() override;

  QVariantList sidebar() const;
  int selectedSection() const { return int(selectedSection_); }
  void select(int section);
  QString selectedTitle() const;
  // The QML file of the selected page.
  QString selectedPage() const;
  QObject* page() const { return page_; }

  bool showMigrationNotice() const { return showMigrationNotice_; }
  QString migrationMessage() const;
  bool showLegacyPrompt() const { return showLegacyPrompt_; }
  QString legacyMessage() const;

  Q_INVOKABLE void acknowledgeMigrationNotice();
  Q_INVOKABLE void deleteLegacyCaches();
  Q_INVOKABLE void keepLegacyCaches();
  // The window closed: the page goes, so nothing it holds stays open (a key recorder above all).
  Q_INVOKABLE void windowClosed();

 signals:
  void selectedSectionChanged();
  void noticesChanged();

 private:
  QObject* makePage(SettingsSection section);

  SettingsServices services_;
  SettingsSection selectedSection_;
  QPointer<QObject> page_;
  bool showMigrationNotice_ = false;
  bool showLegacyPrompt_ = false;
};

}  // namespace parlwise::ui
