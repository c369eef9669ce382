/*
 * Holds the fixed table of settings sections and the lookups over it: by enum value, by
 * untranslated title, and whether the sidebar shows a section.
 */
#include "ui/settings/SettingsSection.h"

namespace parlwise::ui {

const QList<SettingsSectionInfo>& settingsSections() {
  // Rows must stay in the enum's order because sectionInfo indexes the table by the enum's integer
  // value; for example, replacement (5) must be the sixth row.
  static const QList<SettingsSectionInfo> table{
      {SettingsSection::general, "General", "gear", true},
      {SettingsSection::shortcuts, "Shortcuts", "keyboard", true},
      {SettingsSection::models, "Models", "cpu", true},
      {SettingsSection::presets, "Presets", "star", true},
      {SettingsSection::language, "Language", "globe", true},
      {SettingsSection::replacement, "Replacement", "arrow.2.squarepath", true},
      {SettingsSection::learning, "Learning (Beta)", "brain", true},
      {SettingsSection::readAloud, "Read Aloud (Beta)", "speaker.wave.2.fill", false},
      {SettingsSection::history, "History", "clock.arrow.circlepath", true},
      {SettingsSection::feedback, "Feedback", "envelope", true},
      {SettingsSection::debug, "Debug", "ant", true},
      {SettingsSection::about, "About", "ParlwiseFilled", true},
  };
  return table;
}

const SettingsSectionInfo& sectionInfo(SettingsSection section) { return settingsSections()[int(section)]; }

std::optional<SettingsSection> settingsSectionFromTitle(const QString& title) {
  for (const auto& info : settingsSections())
    if (title == QLatin1String(info.title)) return info.section;
  return std::nullopt;
}

bool isSidebarSection(SettingsSection section) { return section != SettingsSection::debug; }

}  // namespace parlwise::ui
