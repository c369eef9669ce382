#pragma once
// Shows a folder in the desktop's file manager: through the FileManager1 D-Bus interface,
// else by handing it to xdg-open.
#include <QString>

namespace parlwise::ui {

void revealFolder(const QString& path);

}  // namespace parlwise::ui
