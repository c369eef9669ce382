#pragma once
// Where the application keeps its files. All honour XDG_*_HOME so tests run in temporary homes.
#include <QString>

namespace parlwise::paths {

// $XDG_DATA_HOME/Parlwise: history, dictionary, recovery journal, style files.
QString applicationSupport();
// $XDG_CACHE_HOME: the user's caches folder; model caches are named subfolders of it.
QString caches();
// $XDG_CONFIG_HOME/Parlwise: the settings (user-defaults) file.
QString configuration();
// $XDG_CONFIG_HOME: the folder that holds "autostart/".
QString configHome();

// Makes the folder (and its parents) if missing; true when it exists afterwards.
bool ensureDirectory(const QString& path);

}  // namespace parlwise::paths
