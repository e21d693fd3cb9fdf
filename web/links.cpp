/*
 * Resolves a path to its link target: lstat looks at the entry itself, a symbolic link is read
 * directly, and what is neither link nor folder goes to the pseudo-link reader, two of whose
 * errors become errno ones.
 */
#include "web/links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/pseudo_link.hpp"
#include "web/filesystem.hpp"

namespace zorv::web {
Result<std::string> Readlink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) < 0) return std::unexpected(ErrnoError("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) {
    // Some file systems report size 0 for a link, which gets 256 bytes here; readlink adds no
    // terminator, so its count sets the final length.
    std::string buf(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(ErrnoError("readlink", path, errno));
    buf.resize(size_t(n));
    return buf;
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(ErrnoError("readlink", path, EINVAL));
  // The window's own rule: only a pseudo-link this program wrote (and marked) is followed.
  auto target = utils::ReadPseudoLink(path, st);
  if (target) return target;
  if (target.error().is(utils::kPseudoLinkGone)) return std::unexpected(ErrnoError("readlink", path, ENOENT));
  if (target.error().is(utils::kPseudoLinkNotOne)) return std::unexpected(ErrnoError("readlink", path, EINVAL));
  return std::unexpected(target.error());
}

}  // namespace zorv::web
