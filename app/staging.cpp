/*
 * Resolves staging paths through a replaceable function kept under a mutex, and provides a
 * non-blocking process-wide flag lock and a sorted directory listing.
 */
#include "staging.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "prefs.hpp"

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
  // Runs on a copy after mu is released, so fn may itself call setStagingDir without deadlock.
  return fn(parts);
}

void setStagingDir(StagingFunc fn) {
  std::lock_guard lock(mu);
  // An empty function restores sendFolder, so stagingDir always has something to call.
  selector() = fn ? std::move(fn) : StagingFunc(sendFolder);
}

const Error& shutdownErr() {
  static const Error err("application shutdown");
  return err;
}

bool tryLockCd() {
  int expected = 0;
  // Only the caller that turns 0 into 1 gets true; others fail at once instead of waiting.
  return cdLockFlag.compare_exchange_strong(expected, 1);
}
void unlockCd() { cdLockFlag.store(0); }
bool cdLocked() { return cdLockFlag.load() != 0; }

std::vector<std::string> ls(const std::string& path) {
  std::vector<std::string> names;
  if (path.empty()) return names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // An error midway discards the names already read, so no partial list is returned.
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zorv::app
