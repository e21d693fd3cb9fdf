/*
 * Decides whether a small file stands in for a link and, if so, returns its target. The cheap
 * tests on the caller's stat and the folder name come first, then the file is opened and tested
 * again through the descriptor. Content, mark and target follow in that order, and the first test
 * that fails ends the read. The writer of such files has to store PseudoLinkMark of the exact
 * bytes written, or the reader rejects them.
 */
#include "utils/pseudo_link.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/log.hpp"

namespace zorv::utils {
namespace {

// 3 + 4196 = 4199 bytes, counting any white space around the path.
constexpr size_t kMaxSize = kPseudoLinkPrefix.size() + kPseudoLinkMaxPath;

Error sysError(const char* op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string PseudoLinkMark(std::string_view content) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof md);
  for (unsigned char c : md) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> ReadPseudoLink(const std::string& path, const struct stat& st) {
  // Only regular files: opening a FIFO or a device could block or have effects.
  if (!S_ISREG(st.st_mode)) return Fail(kPseudoLinkNotOne);
  // Only the immediate parent counts: "/a/send/x" passes, "/a/send/b/x" does not.
  if (std::filesystem::path(path).parent_path().filename() != "send" || static_cast<size_t>(st.st_size) > kMaxSize) {
    return Fail(kPseudoLinkNotOne);
  }
  // The path may have changed since the caller's lstat: O_NOFOLLOW refuses a link now in its
  // place, and O_NONBLOCK keeps a FIFO from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Error e = sysError("open", path, errno);
    LOG_DEBUG("Readlink: failed to open {}: {}", path, e);
    return std::unexpected(e);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || static_cast<size_t>(fst.st_size) > kMaxSize) {
    return Fail(kPseudoLinkNotOne);
  }
  // The prefix first: most files in a folder are not references, and a listing asks this of
  // every one. Then the rest, and one byte more, which tells a file that grew since.
  std::string content;
  // want is the total length of content, not an amount to add: the second call continues after the
  // prefix. At end of file, content shrinks to what was really read.
  auto readUpTo = [&](size_t want) -> Result<> {
    size_t got = content.size();
    content.resize(want);
    while (got < want) {
      ssize_t n = ::read(fd, content.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error e = sysError("read", path, errno);
        LOG_DEBUG("Readlink: failed to read {}: {}", path, e);
        return std::unexpected(e);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    content.resize(got);
    return Ok();
  };
  TRY(readUpTo(kPseudoLinkPrefix.size()));
  if (content != kPseudoLinkPrefix) return Fail(kPseudoLinkNotOne);
  TRY(readUpTo(kMaxSize + 1));
  if (content.size() > kMaxSize) return Fail(kPseudoLinkNotOne);
  // One byte more than the 64 hex digits: a longer attribute makes the call fail, and one of 65
  // bytes cannot match.
  char mark[2 * SHA256_DIGEST_LENGTH + 1];
  ssize_t markLen = ::fgetxattr(fd, kPseudoLinkAttr, mark, sizeof mark);
  // Compared before any trimming, since the mark covers the prefix and surrounding white space
  // too.
  if (markLen < 0 || std::string_view(mark, static_cast<size_t>(markLen)) != PseudoLinkMark(content)) {
    LOG_DEBUG("Readlink: {} was not written by this program", path);
    return Fail(kPseudoLinkNotOne);
  }
  std::string target = trimSpace(std::string_view(content).substr(kPseudoLinkPrefix.size()));
  if (target.empty()) return Fail(kPseudoLinkNotOne);
  struct stat ts {};
  // Follows links, so a target that is itself a dangling link counts as gone. A relative target is
  // looked up from the working folder, not from the file's own.
  if (::stat(target.c_str(), &ts) != 0) {
    LOG_DEBUG("Readlink: target \"{}\" does not exist: {}", target, std::strerror(errno));
    return Fail(kPseudoLinkGone);
  }
  return target;
}

}  // namespace zorv::utils
