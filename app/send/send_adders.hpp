// Everything that puts items into the send queue: the add-file, add-folder and paste buttons,
// drops on the window, the paths given at start and piped standard input. Each item becomes a
// link in the staging folder where one can be made, else a copy with progress rows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QUrl>

#include "base/error.hpp"
#include "files/copy.hpp"
#include "widgets/progress.hpp"
#include "send/send_queue.hpp"
#include "base/task_group.hpp"
#include "files/staging.hpp"
#include "files/storage.hpp"

class QLabel;
class QLineEdit;
class QWidget;

namespace zorv::app {

// What the adders need of one build of the Send tab.
struct SendAdders {
  std::shared_ptr<SendQueue> queue;
  QPointer<QWidget> window;
  QPointer<QLabel> status;
  QPointer<QLineEdit> codeEntry;  // locked while a send prepares or runs
  std::function<void()> selectSendTab = [] {};
};

// The receive folder (storageRoot()/recv) and the selector of forward mode.
std::string recvFolder(const PathParts& parts = {});

// A path inside the send or receive folder is refused: queuing it would replace (delete) the very
// entry it names.
Result<> refuseStagedPath(const std::string& path);

// Queues one existing path by link or copy; counter is released once the copy, if any, is done.
Result<> addPath(const SendAdders& s, const std::string& path, const std::shared_ptr<WaitGroup>& counter);
// Copies a picked file into the staging folder with progress in row; done runs exactly once.
void copyToStaging(std::unique_ptr<FileReader> reader, std::string destination, Row row, DoneFn done);

// The per-file step of a tree copy into the staging folder, run on a worker: the row is made on
// the GUI thread (in batches), and counter covers each file from the moment it is offered until its
// copy has ended. Picked folders are local too, so they take the same pooled copy as drops.
CopyFileFunc queueCopyStep(const SendAdders& s, std::shared_ptr<WaitGroup> counter);

void addFileClicked(const SendAdders& s);
void addFolderClicked(const SendAdders& s);
void pasteClicked(const SendAdders& s);
// A text as a text item of the staging folder; nothing when the same text is queued already.
void queueTextItem(const SendAdders& s, const std::string& text);
// Dropped or pasted file URIs; ignored while a send runs.
void dropURIs(const SendAdders& s, const std::vector<QUrl>& uris);
// Queues paths on a worker (command line, standard input), then rebuilds the queue.
void queuePathsTask(const SendAdders& s, std::vector<std::string> paths);

// Standard input copied into a new "zorv-stdin-" file of the temporary folder.
Result<std::vector<std::string>> getStdin();

// The page named under ZORV_NO_DIALOGS, where a file manager that serves as picker is offered.
inline constexpr const char* kFileManagerPage = "https://f-droid.org/packages/com.ghostsq.commander/";

}  // namespace zorv::app
