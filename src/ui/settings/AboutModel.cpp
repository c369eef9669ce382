/*
 * Builds the About pane's state from four sources: an injected permission check, the settings
 * manager's launch-at-login flag, the shared user-defaults store for the update preference, and
 * the folder lookups behind the uninstall guide. The constructor starts refreshStatuses once. Each
 * pass awaits the check and emits statusChanged only when the result differs. It then makes the
 * stored launch setting match loginItemIsOn and schedules the next pass 2 seconds later on the
 * injected clock, so passes continue until the destructor cancels the timer. The permission
 * actions only set an instruction text, and the link actions only open URLs.
 */
#include "ui/settings/AboutModel.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include "foundation/AppConstants.h"
#include "foundation/LoginItem.h"
#include "foundation/Paths.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"

namespace parlwise::ui {
namespace {

// Looks strings up under the "AboutSettingsView" translation context.
QString tr(const char* text) { return QCoreApplication::translate("AboutSettingsView", text); }
// This key is read with a default of true, so an unset preference means automatic checks are on.
const QString kAutoCheckKey = QStringLiteral("autoCheckForUpdates");

}  // namespace

// A row whose lookup gave nothing never counts as present, whatever the current directory holds.
bool UninstallRow::exists() const { return !resolved.isEmpty() && QFileInfo::exists(resolved); }

QList<UninstallRow> uninstallRows() {
  // An empty base yields an empty path rather than a bare name that QDir would treat as relative
  // to the working directory.
  auto under = [](const QString& base, const char* name) {
    return base.isEmpty() ? QString() : QDir(base).filePath(QString::fromLatin1(name));
  };
  const QString data = paths::applicationSupport();
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  const QString caches = paths::caches();
  // The default places only: the guide never follows the variables that move model caches.
  return {
      {QStringLiteral("~/.local/share/Parlwise/"), tr("App data (history, dictionary, prompts)"), data},
      {QStringLiteral("~/Documents/huggingface/"), tr("Legacy speech model cache"), under(documents, "huggingface")},
      {QStringLiteral("~/.cache/qwen3-speech/"), tr("Qwen ASR speech recognition models"), under(caches, "qwen3-speech")},
      {QStringLiteral("~/.cache/cohere-transcribe/"), tr("Cohere Transcribe ASR models"), under(caches, "cohere-transcribe")},
      {QStringLiteral("~/.cache/qwen3-tts/"), tr("Qwen3-TTS voice synthesis models"), under(caches, "qwen3-tts")},
      {QStringLiteral("~/.cache/models/"), tr("LLM text refinement models"), under(caches, "models")},
      {QStringLiteral("~/.config/Parlwise/"), tr("Settings"), paths::configuration()},
      {QStringLiteral("~/.config/autostart/app.parlwise.Parlwise.desktop"), tr("Launch at login entry"),
       loginitem::autostartFilePath()},
  };
}

AboutModel::AboutModel(SettingsManager& settings, PermissionCheck check, Clock& clock, QObject* parent)
    : QObject(parent), settings_(settings), check_(std::move(check)), clock_(clock), rows_(uninstallRows()) {
  // Relays setting changes so the launchAtLogin and hasMissingItems properties are re-read.
  connect(&settings_, &SettingsManager::launchAtLoginChanged, this, &AboutModel::statusChanged);
  refreshStatuses();
}

// Cancelling stops a pending tick; the tick's QPointer also guards a late call.
AboutModel::~AboutModel() { refreshTimer_.cancel(); }

bool AboutModel::launchAtLogin() const { return settings_.launchAtLogin(); }

bool AboutModel::hasMissingItems() const {
  // The pane shows missing items when any of the four is off; micDenied plays no part.
  return !(state_.micGranted && settings_.launchAtLogin() && state_.accessibilityGranted &&
           state_.inputMonitoringGranted);
}

QString AboutModel::version() const {
  const QString v = QCoreApplication::applicationVersion();
  return tr("Ver %1").arg(v.isEmpty() ? QStringLiteral("unknown") : v);
}

QCoro::Task<> AboutModel::refreshStatuses() {
  QPointer<AboutModel> self(this);
  const PermissionState state = check_ ? co_await check_() : PermissionState{};
  // The model may be destroyed while the check is awaited, so nothing is touched after that.
  if (!self) co_return;
  if (state != state_) {
    state_ = state;
    emit statusChanged();
  }
  const bool registered = loginItemIsOn();
  // The registration wins. If the stored flag says on but no autostart entry is registered, the
  // flag is set to off.
  if (settings_.launchAtLogin() != registered) settings_.setLaunchAtLogin(registered);
  scheduleRefresh();
}

void AboutModel::scheduleRefresh() {
  // Only one tick is ever pending. The next pass is timed 2 seconds after this one finished, not 2
  // seconds after it began.
  refreshTimer_.cancel();
  QPointer<AboutModel> self(this);
  refreshTimer_ = clock_.schedule(std::chrono::seconds(2), [self] {
    if (self) self->refreshStatuses();
  });
}

bool AboutModel::autoCheckForUpdates() const { return UserDefaultsStore::shared().boolForKey(kAutoCheckKey, true); }

void AboutModel::setAutoCheckForUpdates(bool on) {
  // Returning early on an unchanged value avoids a needless write and signal.
  if (on == autoCheckForUpdates()) return;
  UserDefaultsStore::shared().set(kAutoCheckKey, on);
  emit updatesChanged();
}

void AboutModel::checkForUpdatesNow() {
  // No update feed is configured in this build: the package manager brings new versions.
  updateMessage_ = tr("Updates come with your package manager.");
  emit updatesChanged();
}

void AboutModel::setInstruction(const QString& text) {
  instruction_ = text;
  // This emits even for the same text, so pressing the same row again re-notifies the view.
  emit instructionChanged();
}

void AboutModel::requestMicrophone() { setInstruction(microphoneInstructions()); }
void AboutModel::enableLaunchAtLogin() { settings_.setLaunchAtLogin(true); }
void AboutModel::requestAccessibility() { setInstruction(accessibilityInstructions()); }
void AboutModel::requestInputMonitoring() { setInstruction(inputMonitoringInstructions()); }
void AboutModel::openWebsite() { QDesktopServices::openUrl(websiteURL()); }
void AboutModel::openPrivacyPolicy() { QDesktopServices::openUrl(privacyPolicyURL()); }
void AboutModel::openTermsOfService() { QDesktopServices::openUrl(termsOfServiceURL()); }

QVariantList AboutModel::uninstallRowList() const {
  QVariantList out;
  for (const UninstallRow& r : rows_)
    out.append(QVariantMap{{QStringLiteral("path"), r.path},
                           {QStringLiteral("label"), r.label},
                           {QStringLiteral("exists"), r.exists()}});
  return out;
}

void AboutModel::refreshUninstallRows() {
  rows_ = uninstallRows();
  emit uninstallRowsChanged();
}

void AboutModel::reveal(int row) {
  // Out-of-range rows and rows with no resolved path do nothing.
  if (row < 0 || row >= rows_.size() || rows_[row].resolved.isEmpty()) return;
  // A file is shown in its folder: opening a desktop entry would start the program it names.
  const QFileInfo target(rows_[row].resolved);
  // The autostart entry is a file, so its folder is opened; a directory, or a path that no longer
  // exists, is opened as given.
  QDesktopServices::openUrl(QUrl::fromLocalFile(target.isFile() ? target.absolutePath() : target.filePath()));
}

}  // namespace parlwise::ui
