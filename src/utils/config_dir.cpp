/*
 * Finds the configuration folder from the environment or the user's home and, on request, creates
 * it with its parents. GetConfigDir picks the path first and touches the disk only when create is
 * set, calling makeDirs for a folder that stat reports as missing.
 */
#include "utils/config_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/filenames.hpp"

namespace zorv::utils {
namespace {

Result<std::string> homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  // Services and minimal containers may run without HOME; the password database still knows.
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  // The fields of pw point into buf, so pw_dir is copied into a string before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir) {
    return std::string(res->pw_dir);
  }
  return Fail("$HOME is not defined");
}

// mkdir -p with the given mode for every folder it makes.
Result<> makeDirs(const std::string& path, mode_t mode) {
  // An empty ZORV_CONFIG_DIR ends here when create is set.
  if (path.empty()) return std::unexpected(SysError("mkdir", path, ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(SysError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes are left out of the parent search: "/a/b/" gives end 4 and slash 2, so the
  // parent made first is "/a".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    TRY(makeDirs(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved at once, because the stat below can overwrite errno.
    int err = errno;
    // Lost a race with another creator: fine as long as it is a folder now.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(SysError("mkdir", path, err));
  }
  return Ok();
}

}  // namespace

Result<std::string> GetConfigDir(bool create) {
  std::string dir;
  if (const char* v = std::getenv("ZORV_CONFIG_DIR")) {
    dir = v;
  } else if (const char* x = std::getenv("XDG_CONFIG_HOME")) {
    dir = std::string(x) + "/zorv";
  } else {
    auto home = homeDir();
    if (!home) {
      if (create) return std::unexpected(home.error());
      return std::string();
    }
    dir = *home + "/.config/zorv";
  }
  if (!create) return dir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return std::unexpected(SysError("stat", dir, err));
    TRY(makeDirs(dir, 0700));
  }
  return dir;
}

bool Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace zorv::utils
