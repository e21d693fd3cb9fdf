#include "dialogs.hpp"

#include <QFileDialog>

#include "app_state.hpp"
#include "base/log.hpp"

namespace zorv::app {

QFileDialog* newFileSave(SaveCallback callback, QWidget* window, const std::string& fileName) {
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
  dialog->selectFile(QString::fromStdString(fileName));
  dialog->setAttribute(Qt::WA_DeleteOnClose);

  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, callback](int result) {
    if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
      callback(nullptr, std::nullopt);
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
  dialog->open();
  return dialog;
}

}  // namespace zorv::app
