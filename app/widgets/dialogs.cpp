/*
 * Shows a save dialog and turns its outcome into one call of the callback. Except with dialogs
 * switched off, newFileSave returns before the user has chosen, and the callback runs later from
 * the dialog's finished signal. The chosen path is compared with source before it is opened,
 * because opening empties the file.
 */
#include "widgets/dialogs.hpp"

#include <sys/stat.h>

#include <QDir>
#include <QFileDialog>

#include "core/app_state.hpp"
#include "base/log.hpp"
#include "files/storage.hpp"

namespace zorv::app {

namespace {

// Compares device and inode rather than names, so a symbolic or hard link to b counts as b. A path
// that cannot be queried, such as a new file name, counts as different.
bool sameFile(const QString& a, const std::string& b) {
  struct stat sa {}, sb {};
  return !b.empty() && ::stat(a.toStdString().c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

QFileDialog* newFileSave(SaveCallback callback, QWidget* window, const std::string& fileName,
                         const std::string& source) {
  if (noDialogs()) {
    callback(nullptr, Error(kFilePickerNotSupported));
    return nullptr;
  }
  auto* dialog = new QFileDialog(window);
  dialog->setObjectName("fileSaveDialog");
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  // Qt's own dialog: it can be driven offscreen like every other widget.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  // Not the working directory: whatever folder that is now, its files are not the user's.
  auto downloads = DownloadDir();
  dialog->setDirectory(downloads && QDir(downloads->path()).exists() ? downloads->path() : QDir::homePath());
  dialog->selectFile(QString::fromStdString(fileName));
  // The dialog deletes itself once closed, so the returned pointer is good only until then.
  dialog->setAttribute(Qt::WA_DeleteOnClose);

  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, callback, source](int result) {
    if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
      callback(nullptr, std::nullopt);
      return;
    }
    if (sameFile(dialog->selectedFiles().first(), source)) {
      callback(nullptr, Error(kSaveOntoItself));
      return;
    }
    auto file = std::make_unique<QFile>(dialog->selectedFiles().first());
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      auto err = Error(fmt::format("open {}: {}", file->fileName().toStdString(), file->errorString().toStdString()));
      LOG_ERROR("save dialog: {}", err);
      callback(nullptr, err);
      return;
    }
    callback(std::move(file), std::nullopt);
  });
  // Returns at once, unlike exec, so the event loop of the caller goes on.
  dialog->open();
  return dialog;
}

}  // namespace zorv::app
