#include "files/staging.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/app_state.hpp"

namespace zorv::app {
namespace {

std::mutex mu;
StagingFunc& selector() {
  static StagingFunc fn = sendFolder;
  return fn;
}
std::atomic<int> cdLockFlag{0};

}  // namespace

std::string sendFolder(const PathParts& parts) {
  std::filesystem::path p = std::filesystem::path(storageRoot()) / "send";
  for (const auto& part : parts) p /= part;
  return p.lexically_normal().string();
}

std::string stagingDir(const PathParts& parts) {
  StagingFunc fn;
  {
    std::lock_guard lock(mu);
    fn = selector();
  }
  return fn(parts);
}

void setStagingDir(StagingFunc fn) {
  std::lock_guard lock(mu);
  selector() = fn ? std::move(fn) : StagingFunc(sendFolder);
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
  if (::unshare(CLONE_FS) != 0) return Failf("unshare: {}", std::strerror(errno));
  if (::chdir(folder.c_str()) != 0) return Failf("chdir {}: {}", folder, std::strerror(errno));
  return Ok();
}

}  // namespace zorv::app
