// Copying a tree into the staging folder with a progress row per file, against `cp -r` of the same
// tree in the same run. Usage: staging_copy_bench [small-file count] [big file MiB]
// (default 20000 and 1024; the tree is made in the temporary folder and removed afterwards).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>

#include "core/app_state.hpp"
#include "base/log.hpp"
#include "files/copy.hpp"
#include "widgets/progress.hpp"
#include "send/send_adders.hpp"
#include "send/send_queue.hpp"
#include "files/staging.hpp"
#include "files/storage.hpp"
#include "widgets/transfer_list_delegate.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zorv::app;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

bool writeFile(const std::string& path, size_t size, uint64_t seed) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> buf(std::min<size_t>(1 << 17, size / sizeof(uint64_t) + 1));
  for (size_t done = 0; done < size;) {
    for (auto& w : buf) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      w = seed;
    }
    size_t n = std::min(size - done, buf.size() * sizeof(uint64_t));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    done += n;
  }
  return ::close(fd) == 0;
}

double timeCp(const std::string& from, const std::string& to) {
  std::vector<std::string> args{"cp", "-r", from, to};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  auto t0 = Clock::now();
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto t1 = Clock::now();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds(t0, t1) : -1;
}

// The Send tab's way: copyFiles on a worker hands each file to the queue's copy step, which makes
// the rows on the GUI thread in batches and copies each file with CopyFileProgress; the queue's
// container is shown, as in the tab. The GUI thread runs its event loop until every copy is done.
// What the GUI thread spends on a full queue afterwards: the rebuild from the staging folder that
// follows an added folder (clearQueue(false) then reloadQueue), and the worst step of scrolling
// the list to its end a page at a time.
struct QueueAfter {
  double reload = 0, worstPage = 0;
};

double timeQueue(QApplication& app, const std::string& from, const std::string& to, size_t& failures,
                 QueueAfter* after = nullptr) {
  QScrollArea scroll;
  auto* container = new QWidget;
  scroll.setWidgetResizable(true);
  scroll.setWidget(container);
  scroll.resize(400, 600);
  scroll.show();
  SendAdders adders;
  adders.queue = SendQueue::create(container);
  std::atomic<bool> walked{false};
  std::atomic<size_t> failed{0};
  auto t0 = Clock::now();
  std::jthread worker([&] {
    auto counter = std::make_shared<zorv::WaitGroup>();
    auto r = copyFiles(fileURI(from), to, queueCopyStep(adders, counter));
    if (!r || !r->whole()) ++failed;
    counter->Wait(nullptr);
    walked = true;
  });
  while (!walked) app.processEvents(QEventLoop::AllEvents, 5);
  worker.join();
  waitCopies();
  app.processEvents();
  auto t1 = Clock::now();
  if (adders.queue->rows().size() != 0 && !adders.queue->allReady()) ++failed;
  failures = failed;
  if (after) {
    size_t rows = adders.queue->rows().size();
    auto r0 = Clock::now();
    adders.queue->clearQueue(false);
    app.processEvents();
    adders.queue->reloadQueue();
    app.processEvents();
    after->reload = seconds(r0, Clock::now());
    if (adders.queue->rows().size() != rows) ++failures;
    TransferListView* view = transferViewOf(container);
    QScrollBar* bar = view ? view->verticalScrollBar() : nullptr;
    for (int v = 0; bar && v < bar->maximum(); v += bar->pageStep()) {
      auto p0 = Clock::now();
      bar->setValue(v);
      view->viewport()->repaint();
      app.processEvents();
      after->worstPage = std::max(after->worstPage, seconds(p0, Clock::now()));
    }
  }
  return seconds(t0, t1);
}

// Copies alone: copyFiles on a worker and CopyFileProgress without rows.
double timeBare(QApplication& app, const std::string& from, const std::string& to, size_t files, size_t& failures) {
  std::atomic<size_t> done{0}, failed{0};
  std::atomic<bool> walked{false};
  auto t0 = Clock::now();
  std::jthread worker([&] {
    auto r = copyFiles(fileURI(from), to, [&](const QUrl& src, const std::string& dst) -> zorv::Result<> {
      CopyFileProgress(src.path().toStdString(), dst, Row(), [&](std::optional<zorv::Error> e) {
        if (e) ++failed;
        ++done;
      });
      return zorv::Ok();
    });
    if (!r || !r->whole()) ++failed;
    walked = true;
  });
  while (!(walked && done == files)) app.processEvents(QEventLoop::AllEvents, 5);
  waitCopies();
  app.processEvents();
  auto t1 = Clock::now();
  failures = failed;
  return seconds(t0, t1);
}

}  // namespace

int main(int argc, char** argv) {
  size_t small = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  size_t bigMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // The per-file debug lines would measure the logger; the copies are what is timed here.
  zorv::log::SetLevel("error");

  std::string tmpl = (fs::temp_directory_path() / "zorv-copy-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  std::string root = tmpl, tree = root + "/tree";
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{root};

  // The queue's staging folder is this run's "send": its rows are the staging copies they are in
  // the tab, and a reload lists what was copied.
  setStagingDir([send = root + "/send"](const PathParts& parts) {
    fs::path p = send;
    for (const auto& part : parts) p /= part;
    return p.lexically_normal().string();
  });

  size_t perFolder = 200;
  fs::create_directories(tree);
  for (size_t i = 0; i < small; ++i) {
    std::string dir = fmt::format("{}/d{:03d}", tree, i / perFolder);
    if (i % perFolder == 0) fs::create_directories(dir);
    if (!writeFile(fmt::format("{}/f{:05d}.dat", dir, i), 512 + (i * 37) % 3584, i + 1)) return 1;
  }
  if (bigMiB && !writeFile(tree + "/big.bin", bigMiB << 20, 7)) return 1;
  size_t files = small + (bigMiB ? 1 : 0);

  std::error_code ec;
  timeCp(tree, root + "/warm");  // the same page cache for both
  fs::remove_all(root + "/warm", ec);

  // Each way twice, alternating, each from a flushed disk; the best of each counts.
  size_t failures = 0;
  double ours = 1e9, bare = 1e9, cp = 1e9;
  QueueAfter after;
  for (int round = 0; round < 2 && !failures; ++round) {
    ::sync();
    ours = std::min(ours, timeQueue(app, tree, root + "/send/tree", failures, round == 0 ? &after : nullptr));
    fs::remove_all(root + "/send", ec);
    ::sync();
    bare = std::min(bare, timeBare(app, tree, root + "/send/tree", files, failures));
    fs::remove_all(root + "/send", ec);
    ::sync();
    double c = timeCp(tree, root + "/cp");
    fs::remove_all(root + "/cp", ec);
    if (c <= 0) {
      cp = -1;
      break;
    }
    cp = std::min(cp, c);
  }
  if (cp <= 0 || failures) {
    fmt::print(stderr, "copy failed (cp {:.3f} s, {} failures)\n", cp, failures);
    return 1;
  }
  fmt::print("{} small files + {} MiB: staging copy with rows {:.3f} s (without rows {:.3f} s), cp -r {:.3f} s, "
             "ratio {:.2f} (target <= 1.5; without rows {:.2f})\n",
             small, bigMiB, ours, bare, cp, ours / cp, bare / cp);
  fmt::print("queue of {} rows: rebuilt from the staging folder in {:.3f} s, worst scroll by a page of the list {:.3f} s\n",
             files, after.reload, after.worstPage);
  return 0;
}
