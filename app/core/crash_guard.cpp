#include "core/crash_guard.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <thread>

#include "base/fd.hpp"
#include "base/log.hpp"

namespace zorv::app {
namespace {

std::atomic<int> debugFd{-1};

// Only async-signal-safe calls from here on: the signal handler uses them too.
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}
void writeText(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

void writeStack(int fd) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  writeText(fd, "Stack: \n");
  ::backtrace_symbols_fd(frames, n, fd);
}

void report(const char* what) {
  int fd = debugFd.load();
  // Lines still waiting for the log's writer thread come before the report.
  log::WritePendingTo(fd >= 0 ? fd : 1);
  if (fd >= 0) {
    writeText(fd, "PANIC: ");
    writeText(fd, what);
    writeText(fd, "\n");
    writeStack(fd);
    ::fsync(fd);
    // By hand: this may run in a signal handler, where only plain system calls are safe.
    ::close(fd);
    debugFd = -1;
  }
  writeText(2, "PANIC at startup: ");
  writeText(2, what);
  writeText(2, "\n");
}

void onTerminate() {
  std::string what = "terminate called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  panic(what);
}

void onFatalSignal(int sig) {
  const char* name = sig == SIGSEGV ? "signal SIGSEGV: segmentation violation"
                     : sig == SIGBUS ? "signal SIGBUS: bus error"
                     : sig == SIGFPE ? "signal SIGFPE: floating-point exception"
                     : sig == SIGILL ? "signal SIGILL: illegal instruction"
                                     : "signal SIGABRT: aborted";
  report(name);
  ::_exit(1);
}

}  // namespace

int openDebugLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // An older file may have been made readable by everyone; the log can hold paths and addresses.
  ::fchmod(fd, 0600);
  return fd;
}

void armCrashGuards(int fd) {
  debugFd = fd;
  std::set_terminate(onTerminate);
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

void closeDebugLog() { Fd(debugFd.exchange(-1)).reset(); }

void panic(std::string_view what) {
  std::string text(what);
  bool hadFile = debugFd.load() >= 0;
  report(text.c_str());
  // Without a debug file the message on standard error is all there is; give it time to be seen.
  if (!hadFile) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::_exit(1);
}

}  // namespace zorv::app
