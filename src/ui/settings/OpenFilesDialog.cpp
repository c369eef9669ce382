/*
 * Opens Qt's own file dialog without blocking and passes the chosen files to a callback.
 */
#include "ui/settings/OpenFilesDialog.h"

#include <QFileDialog>

namespace parlwise::ui {

void openFilesDialog(const QString& title, const QString& nameFilter, std::function<void(QStringList)> done) {
  auto* dialog = new QFileDialog(nullptr, title);
  // Parentless and deleted on close, so the dialog cleans itself up however it ends.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setNameFilter(nameFilter);
  QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [done](const QStringList& files) { done(files); });
  dialog->open();
}

}  // namespace parlwise::ui
