#pragma once
// The sections of the settings window in sidebar order, each with its title (also the key of
// its translation) and the symbol shown beside it.
#include <QList>
#include <QString>
#include <optional>

namespace parlwise::ui {

enum class SettingsSection { general, shortcuts, models, presets, language, replacement, learning, readAloud, history,
                             feedback, debug, about };

struct SettingsSectionInfo {
  SettingsSection section;
  const char* title;
  const char* symbol;
  // The page is part of this build; the others show that they are not available.
  bool pageAvailable;
};

const QList<SettingsSectionInfo>& settingsSections();
const SettingsSectionInfo& sectionInfo(SettingsSection section);
// Exactly the titles of the table, case-sensitive.
std::optional<SettingsSection> settingsSectionFromTitle(const QString& title);
// The sidebar never lists the Debug page.
bool isSidebarSection(SettingsSection section);

}  // namespace parlwise::ui
