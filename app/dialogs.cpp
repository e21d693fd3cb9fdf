#include "dialogs.hpp"

#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

#include "app_state.hpp"
#include "base/log.hpp"

namespace zorv::app {

QFileDialog* newFileSave(SaveCallback callback, QWidget* window, const std::string& fileName) {
  if (noDialogs()) {
    callback(nullptr, Error(kFilePickerNotSupported));
    return nullptr;
  }
  std::optional<QSize> oldSize;
  if (window && !window->isFullScreen()) {
    oldSize = window->size();
    window->resize(2 * oldSize->width(), oldSize->height());
    if (QScreen* screen = window->screen()) {
      QRect frame = window->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      window->move(frame.topLeft());
    }
  }
  auto* dialog = new QFileDialog(window);
  dialog->setObjectName("fileSaveDialog");
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  // Qt's own dialog: it can fill the window and be driven offscreen like every other widget.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->selectFile(QString::fromStdString(fileName));
  if (window) dialog->resize(window->size().boundedTo(QSize(99999, 99999)));
  dialog->setAttribute(Qt::WA_DeleteOnClose);

  QPointer<QWidget> win(window);
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, win, oldSize, callback](int result) {
    if (win && oldSize) win->resize(*oldSize);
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
