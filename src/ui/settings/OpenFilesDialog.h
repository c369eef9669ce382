#pragma once
// Qt's own open dialog for several existing files, handing the choice to `done` (never on cancel).
#include <QString>
#include <QStringList>
#include <functional>

namespace parlwise::ui {

void openFilesDialog(const QString& title, const QString& nameFilter, std::function<void(QStringList)> done);

}  // namespace parlwise::ui
