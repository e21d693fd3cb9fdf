// Helpers of the graphical tests: temporary folders, waiting on conditions while Qt's event loop
// runs, and the child mode that reads preferences in a process of its own.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace zorv::app::test {

inline constexpr std::string_view kTempDirPrefix = "zorv-app-test-";

// A folder "zorv-app-test-<pid>.XXXXXX" in the temporary folder, removed with everything in it.
// A test process that is killed (a timeout, a crash) cannot remove its own: the pid in the name
// lets a later run remove it (RemoveOrphanedTempDirs).
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        (std::string(kTempDirPrefix) + std::to_string(::getpid()) + ".XXXXXX"))
                           .string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Removes the folders of TempDir whose process has ended.
inline void RemoveOrphanedTempDirs() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(std::filesystem::temp_directory_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kTempDirPrefix)) continue;
    const std::string rest = name.substr(kTempDirPrefix.size());
    const size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || digits > 9 || rest[digits] != '.') continue;
    const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, digits)));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code removed;
    std::filesystem::remove_all(it->path(), removed);
  }
}

// Runs the event loop until cond holds; false after the generous bound (a failure, not a timing).
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > bound.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Runs the event loop for the posted work that is already due, deleteLater's included: outside a
// running loop processEvents leaves those, and what they own (a replaced tree and its threads)
// would outlive the test.
inline void drainEvents() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

int childMain(int argc, char** argv);

}  // namespace zorv::app::test
