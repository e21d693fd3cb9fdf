/*
 * Shows the dialogs for choosing a file or a folder and reports each outcome through a callback.
 * Both functions set up a dialog through openDialog, connect its finished signal and return while
 * it is still open, so the callback comes later. A chosen path is turned into a file URI; for a
 * file it is also opened for reading.
 */
#include "widgets/open_dialogs.hpp"

#include <QFileDialog>

namespace zorv::app {
namespace {

// Qt's own dialog rather than the desktop's: it looks the same everywhere and tests can drive it.
QFileDialog* openDialog(QWidget* window, const char* name, QFileDialog::FileMode mode) {
  auto* dialog = new QFileDialog(window);
  dialog->setObjectName(name);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(mode);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  // Without this option a folder dialog would list files too, though they cannot be chosen.
  if (mode == QFileDialog::Directory) dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  return dialog;
}

}  // namespace

QFileDialog* ShowFileOpen(OpenCallback callback, QWidget* window) {
  auto* dialog = openDialog(window, "fileOpenDialog", QFileDialog::ExistingFile);
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, callback](int result) {
    // Dismissing the dialog is not an error: the callback gets neither a reader nor an error.
    if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return callback(nullptr, std::nullopt);
    auto reader = Reader(fileURI(dialog->selectedFiles().first().toStdString()));
    if (!reader) return callback(nullptr, reader.error());
    // Ownership of the open reader passes to the callback.
    callback(std::move(*reader), std::nullopt);
  });
  dialog->open();
  return dialog;
}

QFileDialog* ShowFolderOpen(FolderCallback callback, QWidget* window) {
  auto* dialog = openDialog(window, "folderOpenDialog", QFileDialog::Directory);
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, callback](int result) {
    if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return callback(QUrl(), std::nullopt);
    callback(fileURI(dialog->selectedFiles().first().toStdString()), std::nullopt);
  });
  dialog->open();
  return dialog;
}

}  // namespace zorv::app
