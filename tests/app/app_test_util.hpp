// Helpers of the graphical tests: temporary folders, waiting on conditions while Qt's event loop
// runs, and the child mode that reads preferences in a process of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace zorv::app::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-app-test-XXXXXX").string();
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

// Runs the event loop for the posted work that is already due.
inline void drainEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

int childMain(int argc, char** argv);

}  // namespace zorv::app::test
