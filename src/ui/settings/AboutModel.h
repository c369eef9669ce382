#pragma once
// The About pane: version, the setup items still missing with what fixes each, the update
// controls, the links and the uninstall guide's folder list. Re-reads the permissions every
// 2 seconds while it is shown.
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <qqmlintegration.h>

#include "foundation/async/Clock.h"
#include "ui/common/PermissionChecks.h"

namespace parlwise {
class SettingsManager;
}

namespace parlwise::ui {

// One folder of the uninstall guide: a fixed display path, what it holds, where it really is.
struct UninstallRow {
  QString path;
  QString label;
  QString resolved;  // empty when the folder lookup gave nothing
  bool exists() const;
};
QList<UninstallRow> uninstallRows();

class AboutModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(bool micGranted READ micGranted NOTIFY statusChanged)
  Q_PROPERTY(bool micDenied READ micDenied NOTIFY statusChanged)
  Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY statusChanged)
  Q_PROPERTY(bool inputMonitoringGranted READ inputMonitoringGranted NOTIFY statusChanged)
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY statusChanged)
  Q_PROPERTY(bool hasMissingItems READ hasMissingItems NOTIFY statusChanged)
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(bool autoCheckForUpdates READ autoCheckForUpdates WRITE setAutoCheckForUpdates NOTIFY updatesChanged)
  Q_PROPERTY(QString updateMessage READ updateMessage NOTIFY updatesChanged)
  Q_PROPERTY(QString instruction READ instruction NOTIFY instructionChanged)
  Q_PROPERTY(QVariantList uninstallRows READ uninstallRowList NOTIFY uninstallRowsChanged)
 public:
  AboutModel(SettingsManager& settings, PermissionCheck check, Clock& clock = Clock::system(),
             QObject* parent = nullptr);
  ~AboutModel() override;

  bool micGranted() const { return state_.micGranted; }
  bool micDenied() const { return state_.micDenied; }
  bool accessibilityGranted() const { return state_.accessibilityGranted; }
  bool inputMonitoringGranted() const { return state_.inputMonitoringGranted; }
  bool launchAtLogin() const;
  bool hasMissingItems() const;
  QString version() const;
  bool autoCheckForUpdates() const;
  void setAutoCheckForUpdates(bool on);
  QString updateMessage() const { return updateMessage_; }
  QString instruction() const { return instruction_; }
  QVariantList uninstallRowList() const;

  // The row actions: on Linux each says what to do, as there is no system prompt to show.
  Q_INVOKABLE void requestMicrophone();
  Q_INVOKABLE void enableLaunchAtLogin();
  Q_INVOKABLE void requestAccessibility();
  Q_INVOKABLE void requestInputMonitoring();
  Q_INVOKABLE void checkForUpdatesNow();
  Q_INVOKABLE void openWebsite();
  Q_INVOKABLE void openPrivacyPolicy();
  Q_INVOKABLE void openTermsOfService();
  Q_INVOKABLE void reveal(int row);
  // The guide re-checks which folders exist each time it opens.
  Q_INVOKABLE void refreshUninstallRows();

  QCoro::Task<> refreshStatuses();

 signals:
  void statusChanged();
  void updatesChanged();
  void instructionChanged();
  void uninstallRowsChanged();

 private:
  void scheduleRefresh();
  void setInstruction(const QString& text);

  SettingsManager& settings_;
  PermissionCheck check_;
  Clock& clock_;
  TimerHandle refreshTimer_;
  PermissionState state_;
  QString updateMessage_;
  QString instruction_;
  QList<UninstallRow> rows_;
};

}  // namespace parlwise::ui
