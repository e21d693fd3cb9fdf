#include "utils/marked_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <mutex>
#include <set>
#include <random>

#include "base/log.hpp"
#include "utils/filenames.hpp"

namespace zorv::utils {
namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::string> RandomFileName() {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // "." joined with the name: the cleaned join is the bare name.
    std::string path = fmt::format("zorv-stdin-{}", rng() % 10000000000ULL);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return std::unexpected(SysError("open", path, errno));
  }
  return Fail("open zorv-stdin-*: too many files with this name");
}

namespace {

// Every process that lists files holds a shared lock on the list for as long as it runs: a list
// that nobody holds names only what ended runs left behind. Kept per list file (the working
// folder may change, and the list is deleted and made anew).
std::mutex gHoldMu;
std::multiset<std::string> gMine;  // the paths this process listed
int gHeld = -1;
dev_t gHeldDev = 0;
ino_t gHeldIno = 0;

void holdList(int listFd) {
  struct stat st {};
  if (::fstat(listFd, &st) != 0) return;
  std::lock_guard lock(gHoldMu);
  if (gHeld >= 0 && gHeldDev == st.st_dev && gHeldIno == st.st_ino) return;
  int fd = ::open(kMarkedFilesName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_SH) != 0) {
    ::close(fd);
    return;
  }
  if (gHeld >= 0) ::close(gHeld);
  gHeld = fd;
  gHeldDev = st.st_dev;
  gHeldIno = st.st_ino;
}

void releaseList() {
  std::lock_guard lock(gHoldMu);
  if (gHeld >= 0) ::close(gHeld);
  gHeld = -1;
}

}  // namespace

void MarkFileForRemoval(std::string_view path) {
  int fd = ::open(kMarkedFilesName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    LOG_DEBUG("{}", SysError("open", kMarkedFilesName, errno));
    return;
  }
  holdList(fd);
  {
    std::lock_guard lock(gHoldMu);
    gMine.emplace(path);
  }
  // One write per line keeps concurrent appends from interleaving.
  std::string line(path);
  line.push_back('\n');
  if (!writeAll(fd, line)) LOG_DEBUG("{}", SysError("write", kMarkedFilesName, errno));
  ::close(fd);
}

bool LeftByEndedRun(std::string_view path) {
  std::FILE* f = std::fopen(kMarkedFilesName, "rbe");
  if (!f) return false;
  // Held by a running process (this one included): what it lists may be in use.
  if (::flock(::fileno(f), LOCK_EX | LOCK_NB) != 0) {
    std::fclose(f);
    return false;
  }
  bool found = false;
  std::string line;
  auto check = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    found = found || line == path;
    line.clear();
  };
  char buf[65536];
  size_t n;
  while (!found && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        check();
      } else {
        line.push_back(buf[i]);
      }
    }
  }
  if (!line.empty()) check();
  std::fclose(f);
  return found;
}

Result<> RemoveMarkedFiles() {
  std::FILE* f = std::fopen(kMarkedFilesName, "rbe");
  if (!f) return std::unexpected(SysError("open", kMarkedFilesName, errno));
  std::multiset<std::string> mine;
  {
    std::lock_guard lock(gHoldMu);
    mine.swap(gMine);
  }
  releaseList();
  // Another running process still holds the list: only what this one listed goes, and the list
  // stays for the other, whose files may be in use.
  const bool shared = ::flock(::fileno(f), LOCK_EX | LOCK_NB) != 0;
  Result<> last = Ok();
  std::string line;
  auto removeLine = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (shared) {
      auto it = mine.find(line);
      if (it == mine.end()) {
        line.clear();
        return;
      }
      mine.erase(it);
    }
    if (::remove(line.c_str()) == 0) {
      LOG_TRACE("Removed {}", line);
      last = Ok();
    } else {
      last = std::unexpected(SysError("remove", line, errno));
    }
    line.clear();
  };
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        removeLine();
      } else {
        line.push_back(buf[i]);
      }
    }
  }
  // A last line without its line feed still counts.
  if (!line.empty()) removeLine();
  std::fclose(f);
  if (!shared) ::unlink(kMarkedFilesName);
  return last;
}

void RemoveOrphanedTemporaries(const std::string& dir, std::string_view prefix) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    const size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (digits == 0 || digits > 9 || (digits < rest.size() && rest[digits] != '.')) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, digits))));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
    LOG_DEBUG("removed {} left by a process that is gone{}", it->path().string(),
              removed ? ": " + removed.message() : "");
  }
}

}  // namespace zorv::utils
