/*
 * Gives minizip file callbacks that all act on one ZipOutput, passed along as the opaque pointer.
 * Writes go through put, which gathers them in a buffer holding the file from base_ on; flush
 * moves that buffer to the descriptor and advances base_. A seek only changes pos_, so stepping
 * back costs no system call. The first error stays in err_ and fails every later put, and Close,
 * meant to be called after minizip has finished, reports it.
 */
#include "utils/zip_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/system.hpp"

namespace zorv::utils {
namespace {

constexpr size_t kFlushAt = 4 << 20;

// Writes all of data at off.
int writeAt(int fd, const uint8_t* data, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    // A pwrite that makes no progress would loop forever, so 0 counts as EIO.
    if (w <= 0) return w < 0 ? errno : EIO;
    data += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
  return 0;
}

ZipOutput* outputOf(voidpf opaque) { return static_cast<ZipOutput*>(opaque); }

}  // namespace

ZipOutput::ZipOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buf_.reserve(kFlushAt); }

// Does not flush: bytes still buffered are lost unless Close() ran first.
ZipOutput::~ZipOutput() {
  if (fd_ >= 0) ::close(fd_);
}

zlib_filefunc64_def ZipOutput::Functions() {
  zlib_filefunc64_def f{};
  f.zopen64_file = &ZipOutput::open;
  f.zread_file = &ZipOutput::read;
  f.zwrite_file = &ZipOutput::write;
  f.ztell64_file = &ZipOutput::tell;
  f.zseek64_file = &ZipOutput::seek;
  f.zclose_file = &ZipOutput::close;
  f.zerror_file = &ZipOutput::error;
  f.opaque = this;
  return f;
}

bool ZipOutput::fail(int err) {
  if (err_ == 0) err_ = err;
  return false;
}

bool ZipOutput::flush() {
  if (buf_.empty()) return err_ == 0;
  if (int e = writeAt(fd_, buf_.data(), buf_.size(), base_); e != 0) return fail(e);
  base_ += buf_.size();
  buf_.clear();
  return err_ == 0;
}

bool ZipOutput::put(const uint8_t* data, size_t n) {
  if (err_ != 0) return false;
  if (pos_ > base_ + buf_.size()) {
    // Past the buffered tail (never done by the writer): start a new tail there.
    if (!flush()) return false;
    base_ = pos_;
  }
  if (pos_ < base_) {
    // A rewrite of bytes already in the file: a header whose entry outgrew the buffer.
    const size_t before = static_cast<size_t>(std::min<uint64_t>(n, base_ - pos_));
    // With base_ 100, pos_ 96 and n 10, 4 bytes go to the file here and the other 6 to the start
    // of the buffer.
    if (int e = writeAt(fd_, data, before, pos_); e != 0) return fail(e);
    pos_ += before;
    data += before;
    n -= before;
  }
  if (n > 0) {
    const auto at = static_cast<size_t>(pos_ - base_);
    if (buf_.size() < at + n) buf_.resize(at + n);
    std::memcpy(buf_.data() + at, data, n);
    pos_ += n;
  }
  size_ = std::max(size_, pos_);
  // Flushes only after a write that ended at the tail, so a header being rewritten inside the
  // buffer stays in memory.
  if (buf_.size() >= kFlushAt && pos_ == base_ + buf_.size()) return flush();
  return true;
}

voidpf ZipOutput::open(voidpf opaque, const void*, int) { return opaque; }

uLong ZipOutput::read(voidpf, voidpf, void*, uLong) { return 0; }  // the writer only writes

uLong ZipOutput::write(voidpf opaque, voidpf, const void* buf, uLong size) {
  return outputOf(opaque)->put(static_cast<const uint8_t*>(buf), size) ? size : 0;
}

ZPOS64_T ZipOutput::tell(voidpf opaque, voidpf) { return outputOf(opaque)->pos_; }

long ZipOutput::seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
  ZipOutput* o = outputOf(opaque);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: o->pos_ = offset; break;
    case ZLIB_FILEFUNC_SEEK_CUR: o->pos_ += offset; break;
    case ZLIB_FILEFUNC_SEEK_END: o->pos_ = o->size_ + offset; break;
    default: return -1;
  }
  return 0;
}

// Leaves fd_ open, so that Close() can still report a failing close.
int ZipOutput::close(voidpf opaque, voidpf) { return outputOf(opaque)->flush() ? 0 : -1; }

int ZipOutput::error(voidpf opaque, voidpf) { return outputOf(opaque)->err_; }

Result<> ZipOutput::Close() {
  flush();
  // Clearing fd_ first keeps the destructor from closing the same descriptor number again.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) fail(errno);
  if (err_ != 0) return std::unexpected(SysError("write", path_, err_));
  return Ok();
}

}  // namespace zorv::utils
