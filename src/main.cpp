// The process entry: picks command-line or graphical mode, runs the command line on a worker
// thread and turns its outcome (or a signal) into the exit status.
//
// Built twice. "zorv" has the command line only and hands graphical mode to "zorv-window" beside
// it (an exec, so the window keeps the pid and the arguments): a send, a receive or a relay then
// starts without loading Qt, GStreamer and their ninety libraries. "zorv-window" has both modes.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "cli/cli.hpp"
#include "models/models.hpp"
#include "utils/marked_files.hpp"

#ifdef ZORV_WITH_WINDOW
#include "core/shell.hpp"
#else
#include <cerrno>
#include <cstring>

namespace {

// Replaces this process with the window program installed beside it; returns only on failure.
int execWindow(char** argv) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto window = (ec ? std::filesystem::path(argv[0]).parent_path() : self.parent_path()) / "zorv-window";
  ::execv(window.c_str(), argv);
  std::fprintf(stderr, "zorv: cannot start the window (%s): %s\n", window.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace
#endif

namespace {

pthread_t mainThread;

// The stop signals are blocked in every thread this program starts, but a library may have
// started one before main, and the kernel gives a process's signal to any thread that does not
// block it: with the default action the whole program would end at once, status and cleanup lost.
// Such a thread passes the signal on to the main thread, where it waits for sigwait.
void passToMainThread(int sig) { pthread_kill(mainThread, sig); }

void passStopSignalsToMainThread() {
  mainThread = pthread_self();
  struct sigaction sa {};
  sa.sa_handler = passToMainThread;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer, a pipe reader or a helper that went away makes the write fail with EPIPE, which every
  // caller handles; the default action would end the whole program without a word.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  zorv::models::Init(argc, argv);

  if (!zorv::cli::IsCLIMode(args)) {
#ifdef ZORV_WITH_WINDOW
    // Every argument names an existing file or folder: they are queued for sending.
    std::vector<std::string> paths;
    for (size_t i = 1; i < args.size(); ++i) paths.push_back(std::filesystem::absolute(args[i]).lexically_normal());
    return zorv::app::runGraphical(argc, argv, std::move(paths));
#else
    return execWindow(argv);
#endif
  }

  // Signals are taken synchronously by this thread only; the runner's end is one more signal, so
  // a single wait covers "finished" and "interrupted" alike.
  sigset_t set = zorv::cli::BlockStopSignals();
  passStopSignalsToMainThread();

  // The runner's outcome; the exit status is made from it by this thread alone, after the join.
  std::atomic<bool> failed{false};
  // Set before the interrupt cancels the run: the cancellation it causes is the user's own doing,
  // and "context canceled" would tell them nothing.
  std::atomic<bool> interruptedByUser{false};
  std::thread runner([&] {
    if (auto r = zorv::cli::Run(args); !r) {
      if (!interruptedByUser.load() || !r.error().contains(zorv::kContextCanceled)) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
      }
      failed = true;
    }
    pthread_kill(mainThread, SIGUSR1);
  });

  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  bool finished = sig == SIGUSR1;
  const bool interrupted = !finished;
  if (!finished) {
    // Give a running transfer a moment to tell its peer and close its connections; a runner
    // blocked elsewhere (a prompt, a relay) is not waited for beyond that.
    interruptedByUser = true;
    zorv::cli::AppContext()->Cancel();
    sigset_t done;
    sigemptyset(&done);
    sigaddset(&done, SIGUSR1);
    timespec grace{2, 0};
    finished = sigtimedwait(&done, nullptr, &grace) == SIGUSR1;
  }
  int status = 0;
  if (finished) {
    runner.join();
    status = interrupted || failed.load() ? 1 : 0;
  }
  (void)zorv::utils::RemoveMarkedFiles();
  std::fflush(stdout);
  std::fflush(stderr);
  if (finished) return status;
  // The runner may be blocked anywhere (a read, a relay); it is not waited for.
  zorv::cli::RestoreTerminal();
  ::_exit(1);
}
