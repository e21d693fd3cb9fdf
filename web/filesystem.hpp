// The file-system interface the WebDAV handler serves. Names are cleaned, slash-separated paths
// below the served folder, beginning with "/"; every implementation confines them below its root.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::web {

// Exact texts of the errors the handler maps to statuses (tested with Error::is).
inline constexpr std::string_view kErrNotExist = "file does not exist";
inline constexpr std::string_view kErrPermission = "permission denied";
inline constexpr std::string_view kErrExist = "file already exists";
inline constexpr std::string_view kErrInvalid = "invalid argument";
inline constexpr std::string_view kErrNotDir = "not a directory";
inline constexpr std::string_view kErrIsDir = "is a directory";
inline constexpr std::string_view kErrNotEmpty = "directory not empty";
inline constexpr std::string_view kErrNoSpace = "no space left on device";
inline constexpr std::string_view kErrNameTooLong = "file name too long";

// Names of the temporary files an upload is written to; folder listings never show them.
inline constexpr std::string_view kUploadTempPrefix = ".zorv-upload-";

// "op name: <canonical text of errno>", the cause being the canonical text.
Error ErrnoError(std::string_view op, std::string_view name, int err);
Error PermissionDenied(std::string_view op, std::string_view name);

struct FileInfo {
  std::string name;  // last element ("/" for the root)
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits (st_mode & 07777)
  int64_t modTimeNs = 0;  // since the epoch
  bool isDir = false;
  bool isVirtual = false;  // reached through a link: shown and treated read-only
  bool isLink = false;  // a listed entry that is itself a symbolic link (not followed)
  uint64_t dev = 0, ino = 0;
};

class File {
 public:
  virtual ~File() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Reads at an offset without moving the position.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
  virtual Result<size_t> Write(std::span<const char> data) = 0;
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Result<> Close() = 0;
  virtual Result<FileInfo> Stat() = 0;
  // count <= 0 lists all entries. Upload temporaries are left out.
  virtual Result<std::vector<FileInfo>> Readdir(int count) = 0;
  // The system's descriptor of an open file, for sending it straight to a socket; -1 when none.
  virtual int NativeHandle() const { return -1; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<> Mkdir(const std::string& name, mode_t perm) = 0;
  virtual Result<std::unique_ptr<File>> OpenFile(const std::string& name, int flags, mode_t perm) = 0;
  virtual Result<> RemoveAll(const std::string& name) = 0;
  virtual Result<> Rename(const std::string& oldName, const std::string& newName) = 0;
  virtual Result<FileInfo> Stat(const std::string& name) = 0;
  // Whether content beginning with these bytes may be written at name (a body shorter than the
  // check passes in whole). The plain folder allows everything.
  virtual Result<> CheckContent(const std::string& name, std::string_view head) {
    (void)name;
    (void)head;
    return Ok();
  }
};

// The plain folder: names map below the root, and no symbolic link met on the way may lead
// outside it (resolution is done beneath the root by the kernel).
std::shared_ptr<FileSystem> NewDirFileSystem(std::string root);

// A system file descriptor as a File (shared by both file systems).
std::unique_ptr<File> NewOsFile(int fd, std::string name, bool readOnly);
FileInfo InfoFromStat(const struct stat& st, std::string name);

}  // namespace zorv::web
