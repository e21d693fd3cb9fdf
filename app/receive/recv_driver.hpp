// The receive driver behind the Download button: the checks, the mode choice, the engine options,
// and one engine receive with its worker and its monitor. The monitor polls the client's
// thread-safe accessors every 100 ms and drives the status, the overall bar and the rows.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QPointer>

#include "base/context.hpp"
#include "base/error.hpp"
#include "receive/recv_list.hpp"
#include "widgets/progress.hpp"
#include "prefs/relay_defaults.hpp"
#include "zorv/file_info.hpp"
#include "zorv/client.hpp"
#include "zorv/console.hpp"
#include "zorv/options.hpp"

namespace zorv::app {

class Preferences;
class RecvTab;

// What the options of a receive are made of besides the preferences.
struct RecvOptionInputs {
  std::string code;
  bool debug = false;         // debug-level is "debug" or "trace"
  bool noConsole = false;
  bool serverActive = false;  // the built-in web server runs
  bool forwarding = false;    // and forwards
  RelayDefaults relay;
};
// The engine options of one receive, preferences read in a fixed order; a relay address "0<ip>"
// dials the sender's address directly, force-local or no relay at all keeps to the local network.
Options recvOptions(const Preferences& p, const RecvOptionInputs& in);

// Whether an engine receive ended because the peer went away or it was cancelled.
bool endedByPeerOrCancel(const Error& e);

// The engine's console of a receive: silent like the quiet one, but what the engine hands to the
// output stream (a text sent with --text) is kept, to land as a text item in the receive folder.
class RecvOutput : public Console {
 public:
  void Status(std::string_view text) override { quiet_->Status(text); }
  void EndStatusLine() override { quiet_->EndStatusLine(); }
  void Output(std::string_view text) override;
  bool Confirm(std::string_view prompt, bool fallback) override { return quiet_->Confirm(prompt, fallback); }
  std::unique_ptr<SessionBar> MakeBar(BarSettings settings) override { return quiet_->MakeBar(std::move(settings)); }
  std::string FitDescription(const std::string& d) override { return quiet_->FitDescription(d); }
  bool ShowsLocalProgress() const override { return false; }
  std::string take();

 private:
  ConsolePtr quiet_ = QuietConsole();
  std::mutex mu_;
  std::string text_;
};

// One engine receive: shared by the driver, its worker and its monitor.
struct RecvRun;
// The partial-file marks after a receive: this receive's files lose theirs (they came whole, or
// one of them is partial again), and partial (when not empty) is marked.
void markPartial(const RecvRun& run, const std::string& partial);

struct RecvRun {
  QPointer<RecvTab> tab;
  std::shared_ptr<RecvList> list;
  std::string root;      // the receive folder
  ClientPtr client;
  std::shared_ptr<RecvOutput> output;
  Ctx engineCtx;         // child of appCtx; cancelling it ends the receive
  Ctx cancel;            // the controller's receive cancel signal of this run
  Ctx done;              // cancelled by the worker once Receive has returned
  std::shared_ptr<LongProgressWrapper> overall;  // the tab's overall bar
  LabelWrapper status;                           // the tab's status label
  std::shared_ptr<std::atomic<int>> threads;     // the controller's count of receive threads
  std::function<bool(const FileInfo&)> unpack;  // the engine's unpack rule of this receive
  // True once the result's text is on the tab (GUI thread): later progress texts are dropped.
  const std::shared_ptr<std::atomic<bool>> resultShown = std::make_shared<std::atomic<bool>>(false);

  std::string currentName() const;
  void setCurrentName(std::string name);

 private:
  mutable std::mutex mu_;
  std::string currentName_;
};

// Said when no peer has met this one that long after the start: the codes most likely differ.
inline constexpr std::chrono::seconds kCodeHintAfter{30};
inline constexpr const char* kCodeHint =
    "Still waiting for the other side: the codes most likely differ (check both, and the one-time code setting)";

// Said instead of starting a receive whose folder refuses new files (folder, reason).
inline constexpr const char* kRecvFolderUnwritable = "Cannot receive: the receive folder {} cannot be written ({})";

// Which received entries are unpacked at the end: archives ending in ".zip" while "UnZip files"
// (as it is now) is on, outside mobile builds. Given to the engine before the receive starts.
std::function<bool(const FileInfo&)> unpackRule();

// The receive monitor, on a worker thread; its clean-up runs on every way out.
void runRecvMonitor(std::shared_ptr<RecvRun> run);
// The receive worker, on a worker thread.
void runRecvWorker(std::shared_ptr<RecvRun> run);

// The partial file of a receive that stopped at name: the folder itself before any file.
std::string recvPathJoin(const std::string& root, const std::string& name);

// Writes a received text as a whole file (through a partial one the list never shows).
Result<> writeTextItem(const std::string& path, const std::string& text);

}  // namespace zorv::app
