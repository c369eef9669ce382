#pragma once
// The General, Language, History, Learning and Feedback pages: their QML files and their
// view-models, made from the settings window's services.
#include <QObject>
#include <QString>

#include "ui/settings/SettingsSection.h"

namespace parlwise::ui {

struct SettingsServices;

QString settingsPageFile(SettingsSection section);
// Null for a page whose services the window was not given.
QObject* makeSettingsPage(SettingsSection section, const SettingsServices& services);

}  // namespace parlwise::ui
