// The transfer monitor of one engine send: a worker that polls the client every 100 ms, tells the
// user when the receiver may start (share link on the clipboard), switches forwarding of the web
// server on once the channel is secured, follows the current file in the label and the bars, and
// runs one clean-up on every way out that brings the Send tab back to its idle view.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include "base/context.hpp"
#include "base/error.hpp"
#include "zorv/file_info.hpp"

namespace zorv {
class Client;
}

namespace zorv::app {

class SendTab;
class SendQueue;
class CancelChannelSlot;

// What the monitor reads of the engine client while it sends: the Client's thread-safe
// accessors, or a fake that tests move through the states.
class SendClientView {
 public:
  virtual ~SendClientView() = default;
  virtual size_t NumFilesToTransfer() const = 0;
  virtual bool AllFilesHashed() const = 0;
  virtual std::vector<FileInfo> FilesToTransfer() const = 0;
  virtual bool Step1ChannelSecured() const = 0;
  virtual bool Step2FileInfoTransferred() const = 0;
  virtual int FilesToTransferCurrentNum() const = 0;
  // The current file's bytes the receiver holds (on a resume, also those it had before).
  virtual int64_t TotalSent() const = 0;
  // Switches the web server's forwarding on over this client's session.
  virtual Result<> EnableTCPForwarding() = 0;
};
std::shared_ptr<SendClientView> engineClientView(std::shared_ptr<Client> client);

// The web server as a send sees it: the process's davServer, unless a test replaces the hooks.
struct SendWebHooks {
  std::function<bool()> serverActive, forwardingActive, isRemote;
  std::function<std::string()> address;
  std::function<void()> disableForwarding;
  std::function<void(bool)> setLocal;
  // The WebDAV panel's chat listeners; nothing until the panel installs its own.
  std::function<void()> stopListeners;
};
SendWebHooks sendWebHooks();
// Replaces the hooks (an empty member keeps the davServer's); gives the previous ones.
SendWebHooks setSendWebHooks(SendWebHooks hooks);

// Shared by the send runner, the monitor and the result handler.
struct SendOutcome {
  void setResult(Result<> r);
  std::optional<Error> error() const;
  void setDisplayName(std::string name);
  std::string displayName() const;
  // True once the result's text is on the tab (GUI thread): later progress texts are dropped.
  const std::shared_ptr<std::atomic<bool>> resultShown = std::make_shared<std::atomic<bool>>(false);

 private:
  mutable std::mutex mu_;
  std::optional<Error> error_;
  std::string displayName_;
};

struct SendMonitorJob {
  QPointer<SendTab> tab;
  std::shared_ptr<SendQueue> queue;
  std::shared_ptr<CancelChannelSlot> cancelSlot;
  std::shared_ptr<SendClientView> client;
  std::function<void()> cancelEngine;
  Ctx done;  // closed by the send runner once the result is stored
  std::shared_ptr<SendOutcome> outcome;
  bool panelShown = false;
  Ctx app;  // the application context
  std::chrono::milliseconds tick{100};
};

// Runs on the calling thread until the send is over, cancelled or the application ends.
void runSendMonitor(SendMonitorJob job);

// After a send or a tunnel run, on the GUI thread: the tab's inputs come back, the panel closes
// unless the user had it open, and the queue is read from the staging folder again (dropped
// first when clearFirst: a transfer emptied it). keepFullBar: a whole send's full bar stays in
// view until the next transfer.
void returnSendTabToIdle(QPointer<SendTab> tab, std::shared_ptr<SendQueue> queue, SendWebHooks web,
                         bool clearFirst, bool keepFullBar = false);

// Send threads (worker, runner, monitor) are send tasks (joined at shutdown) and are counted,
// so that each start and clean-up can log how many still run.
void startCountedSendTask(std::function<void()> fn);
int runningSendTasks();

// "{Name:… FolderRemote:… …}": an entry as the debug log shows it.
std::string describeEntry(const FileInfo& f);

}  // namespace zorv::app
