#include "utils/zip_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorv::utils {
namespace {

// Large enough that a folder of small entries is read in few calls, small enough that a window
// refilled for one header costs little; reads of this size or more go straight to minizip's buffer.
constexpr size_t kWindow = 64 << 10;

ZipInput* inputOf(voidpf opaque) { return static_cast<ZipInput*>(opaque); }

}  // namespace

ZipInput::~ZipInput() {
  if (fd_ >= 0) ::close(fd_);
}

zlib_filefunc64_def ZipInput::Functions() {
  zlib_filefunc64_def f{};
  f.zopen64_file = &ZipInput::open;
  f.zread_file = &ZipInput::read;
  f.zwrite_file = &ZipInput::write;
  f.ztell64_file = &ZipInput::tell;
  f.zseek64_file = &ZipInput::seek;
  f.zclose_file = &ZipInput::close;
  f.zerror_file = &ZipInput::error;
  f.opaque = this;
  return f;
}

voidpf ZipInput::open(voidpf opaque, const void* name, int mode) {
  ZipInput* z = inputOf(opaque);
  if (!name || (mode & ZLIB_FILEFUNC_MODE_WRITE) || z->fd_ >= 0) return nullptr;
  int fd = ::open(static_cast<const char*>(name), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    z->err_ = errno;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    z->err_ = errno ? errno : EINVAL;
    ::close(fd);
    return nullptr;
  }
  z->fd_ = fd;
  z->size_ = static_cast<uint64_t>(st.st_size);
  z->pos_ = 0;
  for (auto& w : z->win_) w = Window{};
  z->last_ = 0;
  return z;
}

size_t ZipInput::take(uint8_t* out, size_t n) {
  // minizip reads a header's numbers a byte at a time: those come from the last window read.
  if (Window& w = win_[last_]; pos_ >= w.at && pos_ + n <= w.at + w.bytes.size()) {
    std::memcpy(out, w.bytes.data() + (pos_ - w.at), n);
    pos_ += n;
    return n;
  }
  size_t done = 0;
  while (done < n && pos_ < size_) {
    Window* hit = nullptr;
    Window* oldest = &win_[0];
    for (auto& w : win_) {
      if (pos_ >= w.at && pos_ < w.at + w.bytes.size()) hit = &w;
      if (w.used < oldest->used) oldest = &w;
    }
    if (hit) {
      hit->used = ++clock_;
      last_ = static_cast<size_t>(hit - win_);
      const size_t at = static_cast<size_t>(pos_ - hit->at);
      const size_t k = std::min(n - done, hit->bytes.size() - at);
      std::memcpy(out + done, hit->bytes.data() + at, k);
      done += k;
      pos_ += k;
      continue;
    }
    const bool direct = n - done >= kWindow;
    if (!direct) oldest->bytes.resize(kWindow);
    uint8_t* dst = direct ? out + done : oldest->bytes.data();
    const size_t want = direct ? n - done : kWindow;
    ssize_t r = ::pread(fd_, dst, want, static_cast<off_t>(pos_));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err_ = errno;
      if (!direct) oldest->bytes.clear();
      break;
    }
    if (r == 0) {  // the file got shorter than it was
      if (!direct) oldest->bytes.clear();
      break;
    }
    if (direct) {
      done += static_cast<size_t>(r);
      pos_ += static_cast<uint64_t>(r);
    } else {
      oldest->bytes.resize(static_cast<size_t>(r));
      oldest->at = pos_;
      oldest->used = ++clock_;
      last_ = static_cast<size_t>(oldest - win_);
    }
  }
  return done;
}

uLong ZipInput::read(voidpf opaque, voidpf, void* buf, uLong size) {
  return static_cast<uLong>(inputOf(opaque)->take(static_cast<uint8_t*>(buf), size));
}

uLong ZipInput::write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZipInput::tell(voidpf opaque, voidpf) { return inputOf(opaque)->pos_; }

long ZipInput::seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
  ZipInput* z = inputOf(opaque);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = z->pos_;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = z->size_;
      break;
    default:
      return -1;
  }
  // Offsets come as unsigned; a step back from the end arrives wrapped around, as with stdio.
  z->pos_ = base + offset;
  return 0;
}

int ZipInput::close(voidpf opaque, voidpf) {
  ZipInput* z = inputOf(opaque);
  int rc = 0;
  if (z->fd_ >= 0 && ::close(z->fd_) != 0) rc = -1;
  z->fd_ = -1;
  for (auto& w : z->win_) w = Window{};
  return rc;
}

int ZipInput::error(voidpf opaque, voidpf) { return inputOf(opaque)->err_; }

}  // namespace zorv::utils
