#include "widgets/copy_range.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace zorv::app {
namespace {

// Large enough that a big file costs few calls, small enough that a cancel takes effect within a
// few milliseconds and the bar moves smoothly.
constexpr size_t kRangeChunk = size_t{4} << 20;

Error ioError(const char* op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// The kernel refuses an in-kernel copy between these descriptors: copy through memory instead.
bool rangeUnsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF || err == EPERM;
}

// One reused block per copy thread instead of an allocation per file.
std::vector<char>& threadBlock() {
  thread_local std::vector<char> block(kCopyBlock);
  return block;
}

}  // namespace

Result<> pumpToWriter(int in, const std::string& inName, ProgressWriter& w) {
  std::vector<char>& block = threadBlock();
  for (;;) {
    ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ioError("read", inName, errno));
    if (n == 0) return Ok();
    TRY(w.Write(std::span<const char>(block.data(), static_cast<size_t>(n))));
  }
}

Result<> copyFileData(int in, int out, const std::string& inName, const std::string& outName, ProgressWriter& w) {
  bool moved = false;
  for (;;) {
    TRY(w.ready());
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kRangeChunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!moved && rangeUnsupported(errno)) break;
      return std::unexpected(ioError("copy", fmt::format("{} {}", inName, outName), errno));
    }
    // Nothing at the start may also be a file whose size the kernel does not know (procfs and
    // the like): a read tells them apart.
    if (n == 0) {
      if (moved) return Ok();
      break;
    }
    moved = true;
    w.count(static_cast<size_t>(n));
  }
  return pumpToWriter(in, inName, w);
}

}  // namespace zorv::app
