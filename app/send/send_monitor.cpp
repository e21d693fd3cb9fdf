#include "send/send_monitor.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <utility>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "core/app_state.hpp"
#include "base/log.hpp"
#include "look/i18n.hpp"
#include "core/platform.hpp"
#include "widgets/progress.hpp"
#include "send/send_queue.hpp"
#include "send/send_slots.hpp"
#include "receive/recv_driver.hpp"
#include "send/send_tab.hpp"
#include "core/shell.hpp"
#include "core/app.hpp"
#include "codes/share_link.hpp"
#include "files/staging.hpp"
#include "files/symlink.hpp"
#include "widgets/toast.hpp"
#include "web/server.hpp"
#include "widgets/widget_state.hpp"
#include "zorv/client.hpp"

namespace zorv::app {
namespace {

std::atomic<int> sendTasks{0};

class EngineClientView : public SendClientView {
 public:
  explicit EngineClientView(ClientPtr c) : c_(std::move(c)) {}
  size_t NumFilesToTransfer() const override { return c_->NumFilesToTransfer(); }
  bool AllFilesHashed() const override { return c_->AllFilesHashed(); }
  std::vector<FileInfo> FilesToTransfer() const override { return c_->FilesToTransfer(); }
  bool Step1ChannelSecured() const override { return c_->Step1ChannelSecured(); }
  bool Step2FileInfoTransferred() const override { return c_->Step2FileInfoTransferred(); }
  int FilesToTransferCurrentNum() const override { return c_->FilesToTransferCurrentNum(); }
  int64_t TotalSent() const override { return c_->FileBytesDone(); }
  Result<> EnableTCPForwarding() override { return web::davServer.EnableTCPForwarding(*c_); }

 private:
  ClientPtr c_;
};

// The installed hooks, kept by the App (empty members take the defaults below).
struct InstalledWebHooks {
  std::mutex mu;  // guards hooks
  SendWebHooks hooks;
};
InstalledWebHooks& installedWebHooks() { return zorvApp().part<InstalledWebHooks>(); }

SendWebHooks withDefaults(SendWebHooks h) {
  if (!h.serverActive) h.serverActive = [] { return web::davServer.IsActive(); };
  if (!h.forwardingActive) h.forwardingActive = [] { return web::davServer.IsTCPForwardingActive(); };
  if (!h.address) h.address = [] { return web::davServer.Addr(); };
  if (!h.isRemote) h.isRemote = [] { return web::davServer.IsRemote(); };
  if (!h.disableForwarding) h.disableForwarding = [] { web::davServer.DisableTCPForwarding(); };
  if (!h.setLocal) h.setLocal = [](bool on) { web::davServer.SetLocal(on); };
  if (!h.stopListeners) h.stopListeners = [] {};
  return h;
}

// Wakes the monitor as soon as any of the contexts it watches ends, else after a tick. The
// callbacks hold the shared state, so one that runs while the waker goes away touches nothing freed.
class Waker {
 public:
  void watch(const Ctx& ctx) {
    if (!ctx) return;
    uint64_t id = ctx->OnCancel([s = state_] { s->wake(); });
    if (id != 0) watched_.emplace_back(ctx, id);
  }
  ~Waker() {
    for (auto& [ctx, id] : watched_) ctx->RemoveCallback(id);
  }
  void sleep(std::chrono::milliseconds d) { state_->sleep(d); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    void wake() {
      std::lock_guard lock(mu);
      woken = true;
      cv.notify_all();
    }
    void sleep(std::chrono::milliseconds d) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, d, [this] { return woken; });
      woken = false;
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::pair<Ctx, uint64_t>> watched_;
};

class SendMonitor {
 public:
  explicit SendMonitor(SendMonitorJob job) : job_(std::move(job)), web_(sendWebHooks()) {}

  void run() {
    QPointer<SendTab> tab = job_.tab;
    overall_ = tab ? tab->overallProgress() : NewLongProgressWrapper(nullptr);
    if (tab) label_ = tab->statusProgress();
    label_.settled = job_.outcome->resultShown;
    rowWrapper_ = NewProgressWrapper(nullptr);
    label_.SetText(lp("Have them not press the Download yet"));

    Waker waker;
    waker.watch(job_.app);
    waker.watch(job_.done);
    Ctx cancel = job_.cancelSlot->load();
    waker.watch(cancel);
    for (;;) {
      if (job_.app && job_.app->Done()) return cleanUp();
      if (job_.done->Done()) return finished();
      if (cancel && cancel->Done()) return cancelled();
      if (!tick()) return cleanUp();
      waker.sleep(job_.tick);
      // A new send replaces the channel: watch the one the slot holds now.
      if (Ctx now = job_.cancelSlot->load(); now != cancel && !(cancel && cancel->Done())) {
        cancel = now;
        waker.watch(cancel);
      }
    }
  }

 private:
  // One poll: false when the monitor must end (forwarding could not be switched on).
  bool tick() {
    if (!announced_) hashStep();
    if (announced_ && !hinted_ && !job_.client->Step1ChannelSecured()) {
      if (!announcedAt_) announcedAt_ = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - *announcedAt_ > kCodeHintAfter) {
        hinted_ = true;
        label_.SetText(lp(kCodeHint));
      }
    }
    bool skipProgress = false;
    if (job_.client->Step1ChannelSecured() && job_.panelShown && web_.serverActive()) {
      if (web_.forwardingActive()) {
        skipProgress = true;
      } else if (auto r = job_.client->EnableTCPForwarding(); !r) {
        LOG_ERROR("failed to enable port forwarding: {}", r.error());
        return false;
      } else {
        LOG_INFO("enabled port forwarding");
        skipProgress = true;  // forwarding runs from now on: this poll already waits
      }
    }
    if (!skipProgress && job_.client->Step2FileInfoTransferred()) progressStep();
    return true;
  }

  void hashStep() {
    if (job_.client->NumFilesToTransfer() == 0 || !job_.client->AllFilesHashed()) return;
    files_ = job_.client->FilesToTransfer();
    if (files_.empty()) return;
    keepAwake_ = true;
    caffeinate(1);
    int64_t total = 0;
    for (const auto& f : files_) {
      LOG_DEBUG("fi {}", describeEntry(f));
      total += f.Size;
    }
    // One hand-off for the whole list: a folder of thousands of files is one layout pass.
    std::shared_ptr<SendQueue> queue = job_.queue;
    if (queue) {
      queue->batch([queue, files = files_] {
        for (const auto& f : files) {
          auto size = static_cast<double>(f.Size);
          Row row = queue->rows().load(sourceKey(f));
          if (row) {
            row->setActionVisible(false);
            row->setSizes(size, 0);
            continue;
          }
          RowRecipe recipe;
          recipe.size = size;
          recipe.value = 0;
          recipe.hideButton = true;
          if (!f.TempFile) recipe.text = QString::fromStdString(trimDotSlash(f));
          queue->makeRow(sourceKey(f), recipe);
        }
      });
    }
    LOG_DEBUG("totalMax {}", total);
    setClipboard();
    std::string text = lp("Have them press the Download now");
    label_.SetText(text);
    QPointer<SendTab> tab = job_.tab;
    runOnMain([tab, text] {
      if (tab) tab->toast(QString::fromStdString(text));
    });
    total_ = total;
    if (!job_.panelShown) overall_->SetMax(total);
    announced_ = true;
  }

  // The index of the file the engine is sending and its entry in the list (none before the first).
  std::pair<int, const FileInfo*> fileInFlight() {
    int n = job_.client->FilesToTransferCurrentNum();
    if (files_.empty()) files_ = job_.client->FilesToTransfer();
    if (n < 0 || static_cast<size_t>(n) >= files_.size()) return {n, nullptr};
    return {n, &files_[static_cast<size_t>(n)]};
  }

  void progressStep() {
    auto [n, current] = fileInFlight();
    if (current && shown_ < n + 1) {
      const FileInfo& f = *current;
      std::string display = trimDotSlash(f);
      job_.outcome->setDisplayName(display);
      // Every file before this one is over, also those that came and went between two looks:
      // they count as sent and their rows show full bars until the queue is cleared.
      for (int i = std::max(shown_ - 1, 0); i < n; ++i) {
        const FileInfo& over = files_[static_cast<size_t>(i)];
        finished_ += over.Size;
        // The previous file's row goes below; rows of files passed between looks fill up.
        if (i > shown_ - 1 && job_.queue) markRowDone(job_.queue->rows().load(sourceKey(over)), false);
      }
      label_.SetText(fmt::format("{}: {}({}/{})", lp("Sending file"), display, n + 1, files_.size()));
      std::string path = sourceKey(f);
      if (path != previousPath_) {
        // The previous file is over: its row and its staging entry go (in forward mode the
        // receive folder keeps what it holds).
        if (!forwardMode().load() && job_.queue && job_.queue->rows().contains(previousPath_))
          job_.queue->removeEntry(previousPath_, job_.queue->rows().load(previousPath_), true);
        previousPath_ = path;
      }
      LOG_DEBUG("{}", path);
      followRow(path);
      shown_ = n + 1;
    }
    int64_t sent = job_.client->TotalSent();
    overall_->SetValue(finished_ + sent);
    rowWrapper_.SetValue(sent);
  }

  // The row wrapper moves to path's row (none when the queue has no row for it).
  void followRow(const std::string& path) {
    rowWrapper_ = NewRowProgressWrapper(job_.queue ? job_.queue->rows().load(path) : Row());
  }

  void cancelled() {
    // A cancel soon after the first bytes can come before this monitor's first look at the file
    // being sent: the engine still knows which one it is.
    if (job_.outcome->displayName().empty()) {
      if (auto [n, current] = fileInFlight(); current) job_.outcome->setDisplayName(trimDotSlash(*current));
    }
    std::string text = fmt::format("{} {}", lp("Send cancelled."), job_.outcome->displayName());
    LOG_ERROR("{}", text);
    label_.SetText(text);
    if (job_.cancelEngine) job_.cancelEngine();
    cleanUp();
  }

  void finished() {
    // A whole send ends full, however the last look fell between the polls.
    whole_ = !job_.outcome->error() && announced_ && !job_.panelShown;
    if (whole_) overall_->SetValue(total_);
    if (!forwardMode().load() && !job_.outcome->error()) {
      std::string dir = stagingDir();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) LOG_ERROR("remove {}: {}", dir, ec.message());
      if (auto r = makeDirs(dir); !r) LOG_ERROR("{}", r.error());
    }
    cleanUp();
  }

  void cleanUp() {
    if (job_.cancelEngine) job_.cancelEngine();
    web_.disableForwarding();
    web_.stopListeners();
    if (keepAwake_) caffeinate(-1);
    keepAwake_ = false;
    returnSendTabToIdle(job_.tab, job_.queue, web_, true, whole_ && total_ > 0);
  }

  SendMonitorJob job_;
  SendWebHooks web_;
  std::shared_ptr<LongProgressWrapper> overall_;
  LabelWrapper label_;
  ProgressWrapper rowWrapper_;
  std::vector<FileInfo> files_;
  bool announced_ = false, keepAwake_ = false, hinted_ = false;
  std::optional<std::chrono::steady_clock::time_point> announcedAt_;
  int shown_ = 0;
  int64_t finished_ = 0, total_ = 0;
  bool whole_ = false;
  std::string previousPath_;
};

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

std::shared_ptr<SendClientView> engineClientView(ClientPtr client) {
  return std::make_shared<EngineClientView>(std::move(client));
}

SendWebHooks sendWebHooks() {
  InstalledWebHooks& installed = installedWebHooks();
  std::lock_guard lock(installed.mu);
  return withDefaults(installed.hooks);
}

SendWebHooks setSendWebHooks(SendWebHooks hooks) {
  InstalledWebHooks& installed = installedWebHooks();
  std::lock_guard lock(installed.mu);
  return std::exchange(installed.hooks, std::move(hooks));
}

void SendOutcome::setResult(Result<> r) {
  std::lock_guard lock(mu_);
  if (r) {
    error_.reset();
  } else {
    error_ = r.error();
  }
}

std::optional<Error> SendOutcome::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void SendOutcome::setDisplayName(std::string name) {
  std::lock_guard lock(mu_);
  displayName_ = std::move(name);
}

std::string SendOutcome::displayName() const {
  std::lock_guard lock(mu_);
  return displayName_;
}

void runSendMonitor(SendMonitorJob job) { SendMonitor(std::move(job)).run(); }

void startCountedSendTask(std::function<void()> fn) {
  ++sendTasks;
  zorvApp().tasks().Spawn([fn = std::move(fn)] {
    struct Count {
      ~Count() { --sendTasks; }
    } count;
    fn();
  });
}

int runningSendTasks() { return sendTasks.load(); }

std::string describeEntry(const FileInfo& f) {
  return fmt::format("{{Name:{} FolderRemote:{} FolderSource:{} Hash:{} Size:{} Mode:{:o} TempFile:{}}}", f.Name,
                     f.FolderRemote, f.FolderSource, hex(f.Hash), f.Size, f.Mode, f.TempFile);
}

void returnSendTabToIdle(QPointer<SendTab> tab, std::shared_ptr<SendQueue> queue, SendWebHooks web,
                         bool clearFirst, bool keepFullBar) {
  runOnMain([tab, queue, web, clearFirst, keepFullBar] {
    if (tab) tab->showIdle(keepFullBar);
    web.setLocal(false);
    if (!tab) return;
    if (queue) {
      if (clearFirst) queue->clearQueue(false);
      queue->reloadQueue();
    }
    tab->selectSendTab();
    refreshIfWaiting();
    LOG_WARN("{} send tasks running", runningSendTasks());
  });
}

}  // namespace zorv::app
