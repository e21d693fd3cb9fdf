// The archive reader's input: minizip seeks to every entry's header and reads it in small pieces,
// which through stdio costs a seek system call and a refilled buffer per entry. This input reads
// the file through a few windows with pread, so seeking is free and small reads come from memory
// (one window follows the central directory, another the entries' headers and data).
#pragma once

#include <ioapi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::utils {

class ZipInput {
 public:
  // Reads the file at path once Functions() is handed to unzOpen2_64 and it opens the file.
  ZipInput() = default;
  ~ZipInput();
  ZipInput(const ZipInput&) = delete;
  ZipInput& operator=(const ZipInput&) = delete;

  // For unzOpen2_64: every call goes to this object; one file at a time.
  zlib_filefunc64_def Functions();
  // errno of the first failure to open or read (0: none).
  int Error() const { return err_; }

 private:
  static voidpf open(voidpf opaque, const void* name, int mode);
  static uLong read(voidpf opaque, voidpf stream, void* buf, uLong size);
  static uLong write(voidpf opaque, voidpf stream, const void* buf, uLong size);
  static ZPOS64_T tell(voidpf opaque, voidpf stream);
  static long seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
  static int close(voidpf opaque, voidpf stream);
  static int error(voidpf opaque, voidpf stream);

  size_t take(uint8_t* out, size_t n);

  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
  struct Window {
    std::vector<uint8_t> bytes;  // the file's bytes from at on
    uint64_t at = 0;
    uint64_t used = 0;  // when it was last read from: the oldest is refilled
  };
  Window win_[4];
  uint64_t clock_ = 0;
  size_t last_ = 0;  // the window read from last
  int err_ = 0;
};

}  // namespace zorv::utils
