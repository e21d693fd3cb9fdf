// The archive writer's output: minizip goes back to each entry's local header to fill in its
// checksum and sizes, which through stdio costs a flush and two seeks per entry. This output keeps
// the file's tail in memory, so those rewrites land in the buffer and the file is written in large
// pieces.
#pragma once

#include <ioapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zorv::utils {

class ZipOutput {
 public:
  // Writes into fd (owned from now on) through the file functions of Functions().
  ZipOutput(int fd, std::string path);
  ~ZipOutput();
  ZipOutput(const ZipOutput&) = delete;
  ZipOutput& operator=(const ZipOutput&) = delete;

  // For zipOpen2_64: every call goes to this object.
  zlib_filefunc64_def Functions();
  // Writes what is buffered and closes the file; the first failure of any write or of the close.
  Result<> Close();

 private:
  static voidpf open(voidpf opaque, const void* name, int mode);
  static uLong read(voidpf opaque, voidpf stream, void* buf, uLong size);
  static uLong write(voidpf opaque, voidpf stream, const void* buf, uLong size);
  static ZPOS64_T tell(voidpf opaque, voidpf stream);
  static long seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
  static int close(voidpf opaque, voidpf stream);
  static int error(voidpf opaque, voidpf stream);

  bool put(const uint8_t* data, size_t n);
  bool flush();
  bool fail(int err);

  int fd_;
  std::string path_;
  std::vector<uint8_t> buf_;  // the file's bytes from base_ on, not written yet
  uint64_t base_ = 0;
  uint64_t pos_ = 0;
  uint64_t size_ = 0;
  int err_ = 0;  // errno of the first failure
};

}  // namespace zorv::utils
