#pragma once
// Shows a saved file to the user: selected in the desktop's file manager (the FileManager1
// D-Bus interface), else its folder opened with xdg-open. Main thread; returns at once.
#include <QString>

namespace parlwise {

void revealInFileManager(const QString& path);

}  // namespace parlwise
