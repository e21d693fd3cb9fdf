// The file-save dialog of the graphical mode.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QFile>

#include "base/error.hpp"

class QFileDialog;
class QWidget;

namespace zorv::app {

inline constexpr const char* kFilePickerNotSupported = "file picker not supported";
// The error of a save whose chosen file is the file being saved.
inline constexpr const char* kSaveOntoItself = "that is the file being saved: nothing to do";

// Called once: with an open writer when the user chose a file, with neither when the dialog was
// cancelled, with an error when it failed (or, with ZORV_NO_DIALOGS, at once with
// "file picker not supported").
using SaveCallback = std::function<void(std::unique_ptr<QFile> writer, std::optional<Error> err)>;

// Shows the save dialog in the Downloads folder with the name filled in. It is a window of its
// own, so the main window keeps its size. A choice that is source itself is not opened (opening
// truncates): the callback gets kSaveOntoItself. Returns the dialog (nullptr with ZORV_NO_DIALOGS).
QFileDialog* newFileSave(SaveCallback callback, QWidget* window, const std::string& fileName,
                         const std::string& source = {});

}  // namespace zorv::app
