// The receive monitor: polls the engine client every 100 ms through its thread-safe accessors,
// shows the file list as rows, moves the bars and the status, switches forwarding on once the
// channel is secured while the web server runs, and cleans up on every way out.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>


#include "core/app_state.hpp"
#include "base/text.hpp"
#include "base/log.hpp"
#include "widgets/file_row.hpp"
#include "look/i18n.hpp"
#include "core/platform.hpp"
#include "prefs/prefs.hpp"
#include "widgets/progress.hpp"
#include "receive/recv_driver.hpp"
#include "receive/recv_tab.hpp"
#include "widgets/send_queue_rows.hpp"
#include "core/shell.hpp"
#include "core/shell_env.hpp"
#include "files/staging.hpp"
#include "files/symlink.hpp"
#include "web/server.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;

bool endsWithZip(const std::string& name) {
  return LowerAscii(name).ends_with(".zip");
}

// Wakes on the first of: the receive cancel signal, the end of the receive, the end of the
// application; otherwise after each poll interval.
class Waker {
 public:
  explicit Waker(const std::vector<Ctx>& sources) : wake_(Context::WithCancel(Context::Background())) {
    for (const auto& s : sources) ids_.emplace_back(s, s->OnCancel([w = wake_] { w->Cancel(); }));
  }
  ~Waker() {
    for (auto& [ctx, id] : ids_) ctx->RemoveCallback(id);
  }
  // True when a source ended.
  bool wait(std::chrono::milliseconds d) { return wake_->WaitFor(d); }

 private:
  Ctx wake_;
  std::vector<std::pair<Ctx, uint64_t>> ids_;
};

void cleanUp(const std::shared_ptr<RecvRun>& run, bool caffeinated, bool whole) {
  run->engineCtx->Cancel();
  web::davServer.DisableTCPForwarding();
  if (caffeinated) caffeinate(-1);
  QPointer<RecvTab> tab = run->tab;
  auto list = run->list;
  runOnMain([tab, list, done = run->done, whole, threads = run->threads] {
    if (!tab) return;
    // A whole receive keeps its full bar in view until the next one.
    tab->showIdle(whole);
    tab->lockInputs(false);
    // The engine unpacks archives after the transfer; what is new below their folders is ours.
    if (done->Done()) list->endUnpack();
    list->settleAfterReceive();
    tab->selectRecvTab();
    LOG_WARN("receive threads {}", threads->load());
    refreshIfWaiting();
  });
}

}  // namespace

std::function<bool(const FileInfo&)> unpackRule() {
  bool unzip = prefs().get(pref::zipUnzip) && !asMobile();
  return [unzip](const FileInfo& f) { return unzip && endsWithZip(f.Name); };
}

void runRecvMonitor(std::shared_ptr<RecvRun> run) {
  ++*run->threads;
  auto overall = run->overall;
  overall->SetValue(0);
  LabelWrapper& status = run->status;
  ProgressWrapper current = NewProgressWrapper(nullptr);
  Client& client = *run->client;
  bool first = true, caffeinated = false;
  int seen = 0;
  int64_t finished = 0;
  std::vector<FileInfo> files;
  std::vector<std::string> rowPaths;
  std::vector<Row> rows;
  int64_t total = 0;
  bool cancelled = false, hinted = false;
  const auto started = std::chrono::steady_clock::now();
  {
    Waker waker({run->cancel, run->done, appCtx()});
    while (true) {
      if (waker.wait(100ms)) {
        cancelled = run->cancel->Done() && !run->done->Done() && !appCtx()->Done();
        break;
      }
      if (client.Step1ChannelSecured() && web::davServer.IsActive()) {
        if (web::davServer.IsTCPForwardingActive()) continue;
        if (auto r = web::davServer.EnableTCPForwarding(client); !r) {
          LOG_ERROR("failed to enable port forwarding: {}", r.error());
          break;
        }
        LOG_INFO("enabled port forwarding");
      }
      if (!client.Step1ChannelSecured() && !hinted && std::chrono::steady_clock::now() - started > kCodeHintAfter) {
        // Peers with different codes wait in different rooms, for ever.
        hinted = true;
        status.SetText(lp(kCodeHint));
      }
      if (!client.Step2FileInfoTransferred()) continue;
      if (first) {
        first = false;
        caffeinated = true;
        caffeinate(+1);
        status.SetText(lp("Receiving file"));
        files = client.FilesToTransfer();
        std::vector<RecvList::RowRequest> requests;
        std::vector<std::string> archives;
        for (size_t i = 0; i < files.size(); ++i) {
          const FileInfo& f = files[i];
          bool temp = run->unpack(f);
          std::string display = trimDotSlash(f);
          std::string rowPath = joinPath(run->root, display);
          if (temp) archives.push_back(rowPath);
          rowPaths.push_back(rowPath);
          requests.push_back({rowPath, QString::fromStdString(display), static_cast<double>(f.Size)});
          total += f.Size;
        }
        run->list->beginUnpack(archives);
        rows = run->list->makeRecvRows(requests);
        overall->SetMax(total);
        LOG_DEBUG("totalMax {}", total);
      }
      int n = client.FilesToTransferCurrentNum();
      if (n + 1 > seen && n >= 0 && static_cast<size_t>(n) < files.size()) {
        std::string display = trimDotSlash(files[n]);
        run->setCurrentName(display);
        // Every file before this one is over, also those that came and went between two looks
        // (small files do, by the thousand): they count as done and their rows show it.
        for (int i = std::max(seen - 1, 0); i < n; ++i) {
          finished += files[i].Size;
          if (static_cast<size_t>(i) < rows.size()) markRowDone(rows[i], true);
        }
        status.SetText(fmt::format("{}: {}({}/{})", lp("Receiving file"), display, n + 1, files.size()));
        LOG_DEBUG("{}", rowPaths[n]);
        current = NewRowProgressWrapper(static_cast<size_t>(n) < rows.size() ? rows[n] : Row());
        seen = n + 1;
      }
      // On a resume the part already here counts as received.
      int64_t sent = client.FileBytesDone();
      overall->SetValue(finished + sent);
      current.SetValue(sent);
    }
  }
  // A whole receive ends full, however the last look fell between the polls; also one so short
  // that it was over before the first look saw its list (the sender's bar shows it full).
  if (first && !cancelled && client.SuccessfulTransfer()) {
    for (const auto& f : client.FilesToTransfer()) total += f.Size;
    if (total > 0) overall->SetMax(total);
  }
  if (!cancelled && client.SuccessfulTransfer()) overall->SetValue(total);
  if (cancelled) {
    std::string name = run->currentName();
    std::string text = fmt::format("{} {}", lp("Receive cancelled."), name);
    LOG_ERROR("{}", text);
    status.SetText(text);
    markPartial(*run, name.empty() ? "" : recvPathJoin(run->root, name));
    run->engineCtx->Cancel();
  }
  cleanUp(run, caffeinated, !cancelled && client.SuccessfulTransfer() && total > 0);
  --*run->threads;
}

}  // namespace zorv::app
