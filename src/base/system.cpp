/*
 * Turns file system calls into Results: a failed call becomes an Error carrying the call, the path
 * and the text for errno, and interrupted opens and writes are repeated.
 */
#include "base/system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace zorv {

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::error_code(err, std::generic_category()).message()));
}

namespace sys {

Result<Fd> Open(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::unexpected(SysError("open", path, errno));
  }
}

Result<> Close(Fd& fd, std::string_view path) {
  if (!fd.valid()) return Ok();
  // The descriptor is gone whatever close says: it must not be closed a second time.
  if (::close(fd.release()) != 0) return std::unexpected(SysError("close", path, errno));
  return Ok();
}

Result<> PwriteAll(const Fd& fd, std::span<const uint8_t> data, off_t offset, std::string_view path,
                   size_t* written) {
  size_t done = 0;
  Result<> result = Ok();
  while (done < data.size()) {
    // Buffer position and file offset advance together: with 10 bytes for offset 100 and 4 taken,
    // the next call writes 6 bytes at 104.
    ssize_t w = ::pwrite(fd.get(), data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A return of 0 sets no errno, so ENOSPC stands in; leaving here also keeps the loop from
      // spinning.
      result = std::unexpected(SysError("write", path, w < 0 ? errno : ENOSPC));
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (written) *written = done;
  return result;
}

}  // namespace sys
}  // namespace zorv
