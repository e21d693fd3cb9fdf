#include "web/links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/log.hpp"
#include "web/filesystem.hpp"

namespace zorv::web {
namespace {

constexpr size_t kMaxPseudoLinkSize = 4199;
constexpr size_t kMaxTargetSize = 4196;

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<std::string> Readlink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) < 0) return std::unexpected(ErrnoError("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) {
    std::string buf(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(ErrnoError("readlink", path, errno));
    buf.resize(size_t(n));
    return buf;
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(ErrnoError("readlink", path, EINVAL));
  std::filesystem::path p(path);
  if (p.parent_path().filename() != "send" || size_t(st.st_size) > kMaxPseudoLinkSize) {
    return std::unexpected(ErrnoError("readlink", path, EINVAL));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int e = errno;
    LOG_DEBUG("Readlink: failed to open {}: {}", path, ErrnoError("open", path, e));
    return std::unexpected(ErrnoError("open", path, e));
  }
  char buf[kMaxPseudoLinkSize];
  ssize_t n = ::read(fd, buf, sizeof buf);
  int e = errno;
  ::close(fd);
  if (n < 0) {
    LOG_DEBUG("Readlink: failed to read prefix from {}: {}", path, ErrnoError("read", path, e));
    return std::unexpected(ErrnoError("read", path, e));
  }
  std::string_view content(buf, size_t(n));
  if (!content.starts_with(kPseudoLinkPrefix)) return std::unexpected(ErrnoError("readlink", path, EINVAL));
  content.remove_prefix(kPseudoLinkPrefix.size());
  if (content.size() > kMaxTargetSize) content = content.substr(0, kMaxTargetSize);
  std::string target = trim(content);
  // Pseudo-links store '\' separators; this system's separator is '/'.
  for (char& c : target) {
    if (c == '\\') c = '/';
  }
  if (target.empty()) return std::unexpected(ErrnoError("readlink", path, EINVAL));
  struct stat ts;
  if (::stat(target.c_str(), &ts) < 0) {
    LOG_DEBUG("Readlink: target \"{}\" does not exist: {}", target, ErrnoError("stat", target, errno));
    return std::unexpected(ErrnoError("readlink", path, ENOENT));
  }
  return target;
}

}  // namespace zorv::web
