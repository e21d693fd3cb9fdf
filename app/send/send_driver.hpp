// The send driver, the send controller's first part: what Send and Cancel run. It checks the code phrase and
// the queue, picks the mode from the stored relay address (a tunnel, or the transfer engine), and
// in engine mode turns the queue into the engine's file list and options, makes the client on a
// child of the application context and starts its send beside the transfer monitor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include "base/error.hpp"
#include "zorv/files_info.hpp"
#include "zorv/options.hpp"

namespace zorv::app {

class CancelChannelSlot;
class RowMap;
class SendTab;

// The running state of a send (engine or tunnel): the old cancel channel closed, a new one in its
// place, then Send hidden, the web server marked as lent to the send and Cancel shown. Any thread.
void sendRunningState(const QPointer<SendTab>& tab, CancelChannelSlot& slot);

// What the queue names: folders and top-level files to send, and the files that may stay in the
// list (those of top-level file rows and of the file rows below a queued folder).
struct QueuePaths {
  std::vector<std::string> send, allowed;
};
QueuePaths collectQueuePaths(const RowMap& rows);

// The exclusion setting: parts between commas, trimmed, lower-cased, empty ones dropped.
std::vector<std::string> exclude(const std::string& text);
// Drops excluded entries and files the queue no longer names (archives made for queued folders
// always stay); the folder count becomes that of the kept entries' remote folders.
FilesInfo filter(FilesInfo in, const std::vector<std::string>& exclusions, const std::vector<std::string>& allowed);

// The engine options of a send, from the preferences and the relay defaults.
Options sendOptions(const std::string& codePhrase, bool panelShown, bool zip);
// The single entry of a send that only secures a channel for forwarding: the null device.
FileInfo placeholderEntry();

// The status text of a finished send: "Sent file: <name>", or "send: <error>", where the peer's
// end and a cancel read as "Receive cancelled.".
std::string sendResultText(const std::optional<Error>& err, const std::string& displayName);

}  // namespace zorv::app
