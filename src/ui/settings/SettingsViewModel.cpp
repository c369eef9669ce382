/*
 * Holds the selected section and the one live page object. The page is deleted and rebuilt on
 * every change of section, and deleted on close and at destruction. makePage builds some
 * view-models itself and hands the rest to makeSettingsPage or to the optional factories in
 * SettingsServices; any of them may yield null. The two notice flags are computed from AppState
 * once in the constructor. After that, AppState's signals only raise them, and the acknowledge,
 * delete and keep actions lower them.
 */
#include "ui/settings/SettingsViewModel.h"

#include <QCoreApplication>

#include "app/state/AppState.h"
#include "foundation/SettingsManager.h"
#include "ui/settings/AboutModel.h"
#include "ui/settings/ModelNotices.h"
#include "ui/settings/PresetsModel.h"
#include "ui/settings/ReplacementEditorModel.h"
#include "ui/settings/SettingsPages.h"
#include "ui/settings/ShortcutsModel.h"

namespace parlwise::ui {

SettingsViewModel::SettingsViewModel(SettingsServices services, SettingsSection initialSection, QObject* parent)
    : QObject(parent), services_(std::move(services)), selectedSection_(initialSection) {
  page_ = makePage(selectedSection_);
  AppState& state = services_.appState;
  SettingsManager& settings = services_.settings;
  // What the window finds when it opens; afterwards the observers below.
  showLegacyPrompt_ = state.legacyCacheFound() && !settings.legacyCleanupPrompted();
  showMigrationNotice_ = state.pendingMigrationNotice().has_value();
  // This observer only ever raises the prompt, and only while no answer has been recorded in
  // legacyCleanupPrompted.
  connect(&state, &AppState::legacyCacheFoundChanged, this, [this] {
    if (services_.appState.legacyCacheFound() && !services_.settings.legacyCleanupPrompted()) {
      showLegacyPrompt_ = true;
      emit noticesChanged();
    }
  });
  // had starts at the state seen at construction and is kept in the mutable lambda. The notice is
  // raised only when the state goes from no pending notice to one, not when an existing notice is
  // replaced.
  connect(&state, &AppState::pendingMigrationNoticeChanged, this, [this, had = showMigrationNotice_]() mutable {
    const bool has = services_.appState.pendingMigrationNotice().has_value();
    if (has && !had) {
      showMigrationNotice_ = true;
      emit noticesChanged();
    }
    had = has;
  });
}

// page_ is a QPointer, so if the page was already destroyed this deletes null and does nothing.
SettingsViewModel::~SettingsViewModel() { delete page_.data(); }

QVariantList SettingsViewModel::sidebar() const {
  QVariantList out;
  for (const auto& info : settingsSections()) {
    // Debug is skipped, so list positions and sections differ: About is enum value 11 but sits at
    // position 10, hence each entry carries its section value.
    if (!isSidebarSection(info.section)) continue;
    out.append(QVariantMap{{QStringLiteral("section"), int(info.section)},
                           {QStringLiteral("title"), QCoreApplication::translate("SettingsSection", info.title)},
                           {QStringLiteral("symbol"), QString::fromLatin1(info.symbol)}});
  }
  return out;
}

void SettingsViewModel::select(int section) {
  // Values outside the table, and the section already shown, are ignored, so reselecting keeps the
  // current page and its state.
  if (section < 0 || section >= settingsSections().size() || section == int(selectedSection_)) return;
  selectedSection_ = SettingsSection(section);
  // The old page's state ends with it; the new one starts afresh.
  delete page_.data();
  // The new page exists before the signal, so QML reading page on selectedSectionChanged gets the
  // new object.
  page_ = makePage(selectedSection_);
  emit selectedSectionChanged();
}

QString SettingsViewModel::selectedTitle() const {
  return QCoreApplication::translate("SettingsSection", sectionInfo(selectedSection_).title);
}

QString SettingsViewModel::selectedPage() const {
  // For Read Aloud, the unavailable page is named when no factory was given; makePage then returns
  // null for it.
  switch (selectedSection_) {
    case SettingsSection::shortcuts: return QStringLiteral("ShortcutsPage.qml");
    case SettingsSection::presets: return QStringLiteral("PresetsPage.qml");
    case SettingsSection::replacement: return QStringLiteral("ReplacementPage.qml");
    case SettingsSection::about: return QStringLiteral("AboutPage.qml");
    case SettingsSection::general:
    case SettingsSection::language:
    case SettingsSection::history:
    case SettingsSection::learning:
    case SettingsSection::feedback:
    case SettingsSection::debug: return settingsPageFile(selectedSection_);
    case SettingsSection::models: return QStringLiteral("ModelsPage.qml");
    case SettingsSection::readAloud:
      return services_.makeReadAloudPage ? QStringLiteral("ReadAloudPage.qml") : QStringLiteral("UnavailablePage.qml");
    default: return QStringLiteral("UnavailablePage.qml");
  }
}

// Returned objects have no parent; this class owns them through page_.
QObject* SettingsViewModel::makePage(SettingsSection section) {
  switch (section) {
    case SettingsSection::shortcuts:
      return new ShortcutsModel(services_.settings, services_.onRecordingHotkey, services_.recorderFactory);
    case SettingsSection::presets:
      return new PresetsModel(services_.settings, services_.appState, services_.presetSwitch);
    case SettingsSection::replacement: return new ReplacementEditorModel(services_.settings, services_.dictionary);
    case SettingsSection::about: return new AboutModel(services_.settings, services_.permissions);
    case SettingsSection::general:
    case SettingsSection::language:
    case SettingsSection::history:
    case SettingsSection::learning:
    case SettingsSection::feedback:
    case SettingsSection::debug: return makeSettingsPage(section, services_);
    case SettingsSection::models: return services_.makeModelsPage ? services_.makeModelsPage() : nullptr;
    case SettingsSection::readAloud: return services_.makeReadAloudPage ? services_.makeReadAloudPage() : nullptr;
    default: return nullptr;
  }
}

QString SettingsViewModel::migrationMessage() const {
  return migrationNoticeMessage(services_.appState.pendingMigrationNotice());
}

QString SettingsViewModel::legacyMessage() const { return legacyCacheMessage(services_.appState.legacyCacheModels()); }

void SettingsViewModel::acknowledgeMigrationNotice() {
  showMigrationNotice_ = false;
  // Clearing AppState's notice fires pendingMigrationNoticeChanged, and the observer then records
  // that none is pending, so a later notice shows again.
  services_.appState.setPendingMigrationNotice(std::nullopt);
  emit noticesChanged();
}

void SettingsViewModel::deleteLegacyCaches() {
  AppState& state = services_.appState;
  // The caches are deleted using the stored entries before those entries are cleared. Setting
  // legacyCleanupPrompted then stops the observer from raising the prompt again.
  ui::deleteLegacyCaches(state.legacyCacheEntries());
  state.setLegacyCacheFound(false);
  state.setLegacyCacheModels({});
  state.setLegacyCacheEntries({});
  services_.settings.setLegacyCleanupPrompted(true);
  showLegacyPrompt_ = false;
  emit noticesChanged();
}

void SettingsViewModel::keepLegacyCaches() {
  // Keeping also marks the prompt as answered, so neither answer leads to being asked again.
  services_.settings.setLegacyCleanupPrompted(true);
  showLegacyPrompt_ = false;
  emit noticesChanged();
}

void SettingsViewModel::windowClosed() {
  // page() returns null from here until a different section is selected, and the destructor's
  // delete then does nothing.
  delete page_.data();
  page_ = nullptr;
}

}  // namespace parlwise::ui
