/*
 * Picks the staging folder through a replaceable function and guards changes of the working
 * directory. The selector is kept in the App under a mutex, while the directory lock is one atomic
 * flag that never blocks: a failed tryLockCd returns at once, and unlockCd clears the flag whoever
 * set it.
 */
#include "files/staging.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/app.hpp"
#include "core/app_state.hpp"

namespace zorv::app {
namespace {

// What stagingDir asks, kept by the App: the send folder, or the receive folder in forward mode.
struct StagingChoice {
  std::mutex mu;
  StagingFunc fn = sendFolder;
};
std::atomic<int> cdLockFlag{0};

}  // namespace

std::string sendFolder(const PathParts& parts) {
  std::filesystem::path p = std::filesystem::path(storageRoot()) / "send";
  for (const auto& part : parts) p /= part;
  return p.lexically_normal().string();
}

std::string stagingDir(const PathParts& parts) {
  StagingChoice& s = zorvApp().part<StagingChoice>();
  StagingFunc fn;
  {
    // The selector is copied under the lock and called after it, so it may itself call
    // setStagingDir without a deadlock.
    std::lock_guard lock(s.mu);
    fn = s.fn;
  }
  return fn(parts);
}

void setStagingDir(StagingFunc fn) {
  StagingChoice& s = zorvApp().part<StagingChoice>();
  std::lock_guard lock(s.mu);
  s.fn = fn ? std::move(fn) : StagingFunc(sendFolder);
}

const Error& shutdownErr() {
  static const Error err("application shutdown");
  return err;
}

bool tryLockCd() {
  int expected = 0;
  return cdLockFlag.compare_exchange_strong(expected, 1);
}
void unlockCd() { cdLockFlag.store(0); }
bool cdLocked() { return cdLockFlag.load() != 0; }

Result<> enterFolderOnThisThread(const std::string& folder) {
  // Must come before chdir, which would otherwise move every thread of the process.
  if (::unshare(CLONE_FS) != 0) return Failf("unshare: {}", std::strerror(errno));
  if (::chdir(folder.c_str()) != 0) return Failf("chdir {}: {}", folder, std::strerror(errno));
  return Ok();
}

}  // namespace zorv::app
