// The file-open and folder-open dialogs of the Send tab and of saving received files. They are
// windows of their own, so the main window keeps its size while one is open.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QUrl>

#include "base/error.hpp"
#include "files/storage.hpp"

class QFileDialog;
class QWidget;

namespace zorv::app {

// Called once: with the opened file, with neither when the dialog was dismissed, or with the
// error of opening the chosen file.
using OpenCallback = std::function<void(std::unique_ptr<FileReader> reader, std::optional<Error> err)>;
using FolderCallback = std::function<void(QUrl folder, std::optional<Error> err)>;

QFileDialog* ShowFileOpen(OpenCallback callback, QWidget* window);
QFileDialog* ShowFolderOpen(FolderCallback callback, QWidget* window);

}  // namespace zorv::app
