#include "utils/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <tuple>

#include <ioapi.h>
#include <unzip.h>
#include <zip.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "utils/filenames.hpp"
#include "utils/input.hpp"
#include "utils/marked_files.hpp"
#include "utils/progress.hpp"
#include "utils/zip_input.hpp"
#include "utils/zip_output.hpp"

namespace zorv::utils {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr uLong kMadeByUnix = (3u << 8) | 20u;
constexpr uint16_t kExtTimestamp = 0x5455;

std::string progressText(std::string_view what, std::string_view name) {
  return fmt::format("\r\x1b[2K\r{} {}", what, name);
}

// --- writing -------------------------------------------------------------------------------

tm_zip dosTime(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  int year = lt.tm_year + 1900;
  tm_zip z{};
  if (year < 1980) {
    z = tm_zip{0, 0, 0, 1, 0, 1980};
  } else if (year > 2107) {
    z = tm_zip{58, 59, 23, 31, 11, 2107};
  } else {
    z = tm_zip{static_cast<uInt>(lt.tm_sec), static_cast<uInt>(lt.tm_min), static_cast<uInt>(lt.tm_hour),
               static_cast<uInt>(lt.tm_mday), static_cast<uInt>(lt.tm_mon), static_cast<uInt>(year)};
  }
  return z;
}

// The extended-timestamp field keeps the time in UTC to the second; DOS times are local and coarse.
std::string timestampExtra(time_t t) {
  if (t < INT32_MIN || t > INT32_MAX) return {};
  auto v = static_cast<uint32_t>(static_cast<int32_t>(t));
  std::string e;
  e += static_cast<char>(kExtTimestamp & 0xFF);
  e += static_cast<char>(kExtTimestamp >> 8);
  e += static_cast<char>(5);
  e += static_cast<char>(0);
  e += static_cast<char>(1);  // modification time present
  for (int i = 0; i < 4; ++i) e += static_cast<char>((v >> (8 * i)) & 0xFF);
  return e;
}

// Entries are deflated through one stream, reset per entry, and handed to minizip as raw data:
// setting up a deflate state per entry cost more than writing a small file.
class ZipWriter {
 public:
  explicit ZipWriter(zipFile zf) : zf_(zf), in_(kChunk), out_(kChunk) {
    // Level 0 never looks into the match table, which every reset clears: the smallest one
    // (512 bytes, not 64 KiB) makes the same stored blocks.
    ok_ = deflateInit2(&strm_, 0, Z_DEFLATED, -MAX_WBITS, 1, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZipWriter() {
    if (zf_) zipClose(zf_, nullptr);
    if (ok_) deflateEnd(&strm_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Result<> open(const std::string& name, const struct stat& st, bool dir) {
    if (!ok_) return Failf("failed to add {} to zip file: cannot start deflate", name);
    zip_fileinfo zi{};
    zi.tmz_date = dosTime(st.st_mtime);
    zi.external_fa = (static_cast<uLong>((dir ? S_IFDIR : S_IFREG) | (st.st_mode & 0777)) << 16) | (dir ? 0x10 : 0);
    std::string extra = timestampExtra(st.st_mtime);
    bool ascii = true;
    for (unsigned char c : name) ascii = ascii && c < 0x80;
    int zip64 = !dir && st.st_size >= 0xFFFF0000LL ? 1 : 0;
    int rc = zipOpenNewFileInZip4_64(zf_, name.c_str(), &zi, extra.data(), static_cast<uInt>(extra.size()),
                                     extra.data(), static_cast<uInt>(extra.size()), nullptr, dir ? 0 : Z_DEFLATED,
                                     0, dir ? 0 : 1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                     kMadeByUnix, ascii ? 0 : 0x800, zip64);
    if (rc != ZIP_OK) return Failf("failed to add {} to zip file: zip error {}", name, rc);
    raw_ = !dir;
    finished_ = false;
    crc_ = crc32(0, nullptr, 0);
    if (raw_ && deflateReset(&strm_) != Z_OK) return Failf("failed to write {} to zip file", name);
    return Ok();
  }
  // last: the entry's data ends here, so the stream ends in the same block.
  Result<> write(const char* buf, size_t n, const std::string& name, bool last = false) {
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buf), n);
    strm_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(buf));
    strm_.avail_in = static_cast<uInt>(n);
    finished_ = last;
    return deflateOut(last ? Z_FINISH : Z_NO_FLUSH, name);
  }
  Result<> closeEntry(const std::string& name) {
    if (!raw_) {
      if (zipCloseFileInZip(zf_) != ZIP_OK) return Failf("failed to write {} to zip file", name);
      return Ok();
    }
    strm_.next_in = nullptr;
    strm_.avail_in = 0;
    if (!finished_) TRY(deflateOut(Z_FINISH, name));
    if (zipCloseFileInZipRaw64(zf_, strm_.total_in, crc_) != ZIP_OK) {
      return Failf("failed to write {} to zip file", name);
    }
    return Ok();
  }
  // Where entries are read into, kept for the whole archive.
  std::vector<char>& readBuffer() { return in_; }
  // Closes without caring for the result, for an archive about to be removed.
  void abandon() {
    if (zf_) zipClose(zf_, nullptr);
    zf_ = nullptr;
  }
  Result<> finish() {
    int rc = zipClose(zf_, nullptr);
    zf_ = nullptr;
    if (rc != ZIP_OK) return Failf("failed to write zip file: zip error {}", rc);
    return Ok();
  }

 private:
  // Runs deflate over the pending input (to the end of the stream with Z_FINISH) and passes what
  // it makes to the entry.
  Result<> deflateOut(int flush, const std::string& name) {
    for (;;) {
      strm_.next_out = out_.data();
      strm_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&strm_, flush);
      if (rc == Z_STREAM_ERROR) return Failf("failed to write {} to zip file", name);
      size_t made = out_.size() - strm_.avail_out;
      if (made > 0 && zipWriteInFileInZip(zf_, out_.data(), static_cast<unsigned>(made)) != ZIP_OK) {
        return Failf("failed to write {} to zip file", name);
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : strm_.avail_in == 0 && strm_.avail_out != 0) return Ok();
    }
  }

  zipFile zf_;
  z_stream strm_{};
  bool ok_ = false;
  bool raw_ = false;
  bool finished_ = false;  // the entry's stream has ended
  uLong crc_ = 0;
  std::vector<char> in_;
  std::vector<Bytef> out_;
};

Result<> addFile(ZipWriter& w, const std::string& path, const std::string& name) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FailWrap(SysError("open", path, errno), "cannot read {}", path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FailWrap(SysError("fstat", path, errno), "cannot read {}", path);
  if (!S_ISREG(st.st_mode)) return Failf("cannot read {}: no longer a regular file", path);
  TRY(w.open(name, st, false));
  std::vector<char>& buf = w.readBuffer();
  off_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailWrap(SysError("read", path, errno), "cannot read {}", path);
    }
    if (n == 0) break;
    total += n;
    // A short read of a regular file at its size is its end: no read more to be told so.
    bool end = static_cast<size_t>(n) < buf.size() && total >= st.st_size;
    TRY(w.write(buf.data(), static_cast<size_t>(n), name, end));
    if (end) break;
  }
  return w.closeEntry(name);
}

Result<> addDir(ZipWriter& w, const std::string& name, const struct stat& st) {
  TRY(w.open(name, st, true));
  return w.closeEntry(name);
}

Result<> zipInto(ZipWriter& w, const std::string& absSource, const std::string& root, const struct stat& archiveSt,
                 const IgnoredPaths& ignored, const std::vector<std::string>& exclusions) {
  struct stat srcSt {};
  if (::lstat(absSource.c_str(), &srcSt) == 0 && S_ISDIR(srcSt.st_mode)) TRY(addDir(w, root + "/", srcSt));

  // A folder that holds the working folder would otherwise take in the archive being written and
  // our own list of files to remove.
  std::string markedList = TRY(AbsPath(kMarkedFilesName));

  std::optional<Error> failure;
  PacedLine line([](std::string_view text) { fmt::print(stderr, "{}", text); });
  Walk(absSource, [&](const std::string& path, const struct stat* st, const Error* err) {
    if (err) {
      failure = Wrap(*err, "error during directory walk");
      return WalkStep::Stop;
    }
    if (path == absSource) return WalkStep::Continue;
    bool dir = S_ISDIR(st->st_mode);
    WalkStep leaveOut = dir ? WalkStep::SkipDir : WalkStep::Continue;
    if (st->st_dev == archiveSt.st_dev && st->st_ino == archiveSt.st_ino) return leaveOut;
    if (path == markedList) return leaveOut;
    if (!ignored.empty()) {
      auto it = ignored.find(path);
      if (it != ignored.end() && it->second) return leaveOut;
    }
    std::string rel = absSource == "/" ? path.substr(1) : path.substr(absSource.size() + 1);
    std::string name = root + "/" + rel;
    std::string lower = LowerAscii(name);
    for (const auto& ex : exclusions) {
      if (!ex.empty() && lower.find(ex) != std::string::npos) return leaveOut;
    }
    Result<> r;
    if (dir) {
      r = addDir(w, name + "/", *st);
    } else if (S_ISREG(st->st_mode)) {
      r = addFile(w, path, name);
    } else {
      return WalkStep::Continue;  // links, devices, pipes and sockets are not archived
    }
    if (!r) {
      failure = r.error();
      return WalkStep::Stop;
    }
    line.Note(progressText("Adding", name));
    return WalkStep::Continue;
  });
  line.Flush();
  if (failure) return std::unexpected(*failure);
  return Ok();
}

// --- reading -------------------------------------------------------------------------------

struct Entry {
  std::string name;
  bool dir = false;
  bool link = false;
  bool special = false;
  bool encrypted = false;
  unsigned long method = 0;  // 0 stored, 8 deflated: the two this reader unpacks
  uint64_t size = 0;         // the recorded size of the unpacked data
  mode_t perm = 0666;
  std::optional<time_t> mtime;
};

std::optional<time_t> timestampFromExtra(const unsigned char* p, size_t n) {
  for (size_t i = 0; i + 4 <= n;) {
    unsigned id = p[i] | (p[i + 1] << 8);
    size_t size = p[i + 2] | (p[i + 3] << 8);
    const unsigned char* d = p + i + 4;
    if (i + 4 + size > n) break;
    if (id == kExtTimestamp && size >= 5 && (d[0] & 1)) {
      uint32_t v = d[1] | (d[2] << 8) | (d[3] << 16) | (static_cast<uint32_t>(d[4]) << 24);
      return static_cast<time_t>(static_cast<int32_t>(v));
    }
    i += 4 + size;
  }
  return std::nullopt;
}

Result<Entry> readEntry(unzFile uf) {
  unz_file_info64 info{};
  int rc = unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) return Failf("failed to read zip entry: zip error {}", rc);
  std::string name(info.size_filename, '\0');
  std::vector<unsigned char> extra(info.size_file_extra);
  rc = unzGetCurrentFileInfo64(uf, &info, name.data(), name.size(), extra.data(), extra.size(), nullptr, 0);
  if (rc != UNZ_OK) return Failf("failed to read zip entry: zip error {}", rc);
  Entry e;
  e.name = std::move(name);
  e.encrypted = (info.flag & 1) != 0;
  e.method = info.compression_method;
  e.size = info.uncompressed_size;
  uLong madeBy = info.version >> 8;
  auto hi = static_cast<mode_t>(info.external_fa >> 16);
  bool unixMode = (madeBy == 3 || madeBy == 19) && hi != 0;
  e.dir = e.name.ends_with('/') || (unixMode ? S_ISDIR(hi) : (info.external_fa & 0x10) != 0);
  if (unixMode && !e.dir) {
    e.link = S_ISLNK(hi);
    e.special = S_ISCHR(hi) || S_ISBLK(hi) || S_ISFIFO(hi) || S_ISSOCK(hi);
  }
  if (unixMode) {
    e.perm = hi & 0777;
  } else {
    e.perm = (info.external_fa & 0x01) ? 0444 : 0666;  // DOS read-only attribute
  }
  e.mtime = timestampFromExtra(extra.data(), extra.size());
  if (!e.mtime && info.dosDate != 0) {
    struct tm t {};
    t.tm_year = static_cast<int>(info.tmu_date.tm_year) - 1900;
    t.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
    t.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
    t.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
    t.tm_min = static_cast<int>(info.tmu_date.tm_min);
    t.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
    t.tm_isdst = -1;
    e.mtime = mktime(&t);
  }
  return e;
}

Result<> checkEntry(ReceivedPathResolver& resolver, const Entry& e) {
  auto target = resolver.Resolve(e.name);
  if (!target) {
    LOG_ERROR("Invalid file path {}: {}\n", e.name, target.error());
    return FailWrap(target.error(), "invalid file path in zip entry {}", Quote(e.name));
  }
  std::string why = e.link ? "entry is a symbolic link" : e.special ? "entry is a device, pipe or socket"
                    : e.encrypted                       ? "entry is encrypted"
                                                        : "";
  // The reader hands over any other method's packed bytes as if they were the file.
  if (why.empty() && !e.dir && e.method != 0 && e.method != Z_DEFLATED) {
    why = fmt::format("entry is compressed with method {}", e.method);
  }
  if (!why.empty()) {
    LOG_ERROR("Unsupported zip entry {}: {}", e.name, why);
    return Failf("unsupported zip entry {}: {}", Quote(e.name), why);
  }
  return Ok();
}

Result<> writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// Streams the current entry into fd, open on out: path itself, or a temporary beside an existing
// file at path that it then replaces. done runs on the written file before it is closed. On failure
// nothing is left behind and an existing file is untouched.
Result<> extractFile(unzFile uf, int fd, const std::string& out, const std::string& path, uint64_t size,
                     std::vector<char>& buf, const std::function<void(int fd)>& done) {
  auto fail = [&](Error e) -> Result<> {
    ::close(fd);
    ::unlink(out.c_str());
    return std::unexpected(std::move(e));
  };
  if (int rc = unzOpenCurrentFile(uf); rc != UNZ_OK) return fail(Error(fmt::format("zip error {} opening entry", rc)));
  uint64_t written = 0;
  for (;;) {
    int n = unzReadCurrentFile(uf, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      unzCloseCurrentFile(uf);
      return fail(Error(fmt::format("zip error {} reading entry", n)));
    }
    if (n == 0) break;
    if (auto w = writeAll(fd, buf.data(), static_cast<size_t>(n), path); !w) {
      unzCloseCurrentFile(uf);
      return fail(w.error());
    }
    written += static_cast<uint64_t>(n);
  }
  // The reader checks the checksum only once the recorded size is read: a stream that ends sooner
  // would pass as a shorter file.
  if (written != size) {
    unzCloseCurrentFile(uf);
    return fail(Error("entry ends before its recorded size"));
  }
  if (int rc = unzCloseCurrentFile(uf); rc != UNZ_OK) {
    return fail(Error(rc == UNZ_CRCERROR ? "checksum mismatch" : fmt::format("zip error {} reading entry", rc)));
  }
  done(fd);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(out.c_str());
    return std::unexpected(SysError("close", path, err));
  }
  if (out != path && ::rename(out.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(out.c_str());
    return std::unexpected(SysError("rename", path, err));
  }
  return Ok();
}

// A temporary beside path, with the permission of the file it is to replace.
Result<std::pair<int, std::string>> openReplacement(const std::string& path, mode_t perm) {
  struct stat old {};
  mode_t keep = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 0777) : perm;
  std::string out = path + ".zorv-partial-XXXXXX";
  int fd = ::mkstemp(out.data());
  if (fd < 0) return std::unexpected(SysError("open", out, errno));
  ::fchmod(fd, keep);
  return std::pair{fd, std::move(out)};
}

std::string formatTime(time_t t) {
  struct tm u {};
  gmtime_r(&t, &u);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                     u.tm_hour, u.tm_min, u.tm_sec);
}

// Sets path's access and modification times to t, through fd when it is open (-1: by the path,
// links not followed for the check), and reads the time back; what fails is logged, and a time
// that did not hold is also said.
void setEntryTime(const std::string& path, int fd, time_t t, const std::function<void(std::string_view)>& say) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  if ((fd >= 0 ? ::futimens(fd, ts) : ::utimensat(AT_FDCWD, path.c_str(), ts, 0)) != 0) {
    LOG_ERROR("Failed to set modification time for {}: {}", path, SysError("chtimes", path, errno));
    return;
  }
  struct stat st {};
  std::string why = "<nil>";  // the time read back differs, with no error to tell
  if ((fd >= 0 ? ::fstat(fd, &st) : ::lstat(path.c_str(), &st)) != 0) {
    why = SysError(fd >= 0 ? "fstat" : "lstat", path, errno).text();
  } else if (st.st_mtim.tv_sec == t && st.st_mtim.tv_nsec == 0) {
    return;
  }
  LOG_ERROR("Failed to set modification time for {}: {}", path, why);
  say(fmt::format("Failed to set modification time {} {}: {}\n", path, formatTime(t), why));
}

// "<dir>/.zorv-zip-<pid>.<archive name>": hidden, and named after its writer so that a leftover of a
// killed one can be told from the work of a running one.
constexpr std::string_view kPartPrefix = ".zorv-zip-";

std::string zipTemporaryPath(const std::string& archivePath, pid_t pid) {
  const std::string dir = DirName(archivePath);
  const std::string name = std::string(kPartPrefix) + std::to_string(pid) + "." + BaseName(archivePath);
  return dir.empty() || dir == "." ? name : dir + "/" + name;
}

}  // namespace

Result<> ZipDirectory(const std::string& archivePath, const std::string& source, const IgnoredPaths& ignored,
                      const std::vector<std::string>& exclusions) {
  struct stat st {};
  if (::lstat(archivePath.c_str(), &st) == 0) {
    LOG_ERROR("{} file already exists!\n", archivePath);
    return Failf("file already exists: {}", archivePath);
  }
  if (::lstat(source.c_str(), &st) != 0 && errno == ENOENT) {
    LOG_ERROR("Source directory does not exist: {}", source);
    return Failf("source directory does not exist: {}", source);
  }
  std::string absSource = TRY(AbsPath(source));
  RemoveStaleZipTemporaries(DirName(archivePath));
  fmt::print(stderr, "Zipping {} to {}\n", source, archivePath);

  // Written under a temporary name and renamed when whole: a process killed halfway must not leave
  // a truncated archive under the name that a later send (or a send without zip) takes as finished.
  const std::string partPath = zipTemporaryPath(archivePath, ::getpid());
  int fd = ::open(partPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error e = SysError("open", partPath, errno);
    LOG_ERROR("{}", e);
    return FailWrap(e, "failed to create zip file");
  }
  struct stat archiveSt {};
  ::fstat(fd, &archiveSt);
  ZipOutput out(fd, partPath);
  zlib_filefunc64_def ff = out.Functions();
  zipFile zf = zipOpen2_64(partPath.c_str(), APPEND_STATUS_CREATE, nullptr, &ff);
  if (!zf) {
    ::unlink(partPath.c_str());
    LOG_ERROR("failed to start zip writer on {}", archivePath);
    return Failf("failed to create zip file: cannot start zip writer on {}", archivePath);
  }

  std::string base = BaseName(archivePath);
  std::string root = base.size() > 4 && base.ends_with(".zip") ? base.substr(0, base.size() - 4) : base;

  ZipWriter w(zf);
  auto r = zipInto(w, absSource, root, archiveSt, ignored, exclusions);
  fmt::print(stderr, "\n");
  if (r) r = w.finish();
  if (r) r = out.Close();
  // A link never replaces a file that appeared under the final name meanwhile.
  if (r && ::link(partPath.c_str(), archivePath.c_str()) != 0) {
    r = errno == EEXIST ? Failf("file already exists: {}", archivePath)
                        : FailWrap(SysError("link", archivePath, errno), "failed to create zip file");
  }
  if (!r) {
    w.abandon();
    ::unlink(partPath.c_str());
    LOG_ERROR("{}", r.error());
    return r;
  }
  ::unlink(partPath.c_str());
  return Ok();
}

void RemoveStaleZipTemporaries(const std::string& dir) { RemoveOrphanedTemporaries(dir, kPartPrefix); }

Result<> UnzipDirectory(const std::string& dest, const std::string& archivePath, const AskFn& ask,
                        const StatusFn& status) {
  auto say = [&](std::string_view text) {
    if (status) {
      status(text);
    } else {
      fmt::print(stderr, "{}", text);
    }
  };
  ZipInput input;  // outlives uf: unzClose still reads through it
  zlib_filefunc64_def ff = input.Functions();
  unzFile uf = unzOpen2_64(archivePath.c_str(), &ff);
  if (!uf) {
    struct stat st {};
    Error cause = ::stat(archivePath.c_str(), &st) != 0 ? SysError("open", archivePath, errno)
                                                         : Error("zip: not a valid zip file");
    LOG_ERROR("{}", cause);
    return FailWrap(cause, "failed to open zip file");
  }
  struct Closer {
    unzFile uf;
    ~Closer() { unzClose(uf); }
  } closer{uf};

  // Every name is checked before anything is written.
  size_t total = 0;
  {
    ReceivedPathResolver resolver(dest, /*nothingWritten=*/true);
    for (int rc = unzGoToFirstFile(uf); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(uf)) {
      if (rc != UNZ_OK) return FailWrap(Error(fmt::format("zip error {}", rc)), "failed to open zip file");
      Entry e = TRY(readEntry(uf));
      TRY(checkEntry(resolver, e));
      ++total;
    }
  }
  // Checked again right before writing, as earlier entries change the tree; the entries make no
  // links, so a folder found to be one stays one.
  ReceivedPathResolver resolver(dest);
  std::vector<char> buf(kChunk);
  std::string madeDir;  // the last parent folder made: entries come folder by folder

  std::vector<std::pair<std::string, time_t>> times;
  std::vector<std::string> failures;
  PacedLine line([&](std::string_view text) { say(text); });
  auto failed = [&](const std::string& name, const Error& err) {
    line.Flush();
    LOG_ERROR("{}: {}", name, err);
    failures.push_back(fmt::format("{} ({})", name, err));
  };
  for (int rc = unzGoToFirstFile(uf); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(uf)) {
    if (rc != UNZ_OK) {
      failed(archivePath, Error(fmt::format("zip error {}", rc)));
      break;
    }
    auto e = readEntry(uf);
    if (!e) {
      failed(archivePath, e.error());
      break;
    }
    auto target = resolver.Resolve(e->name, /*leafCreatedByCaller=*/!e->dir);
    if (!target) {
      failed(e->name, target.error());
      continue;
    }
    std::string path = target->string();
    line.Note(progressText("Unzipping file", path));
    std::error_code ec;
    if (e->dir) {
      std::filesystem::create_directories(path, ec);
      if (ec) {
        failed(e->name, SysError("mkdir", path, ec.value()));
        continue;
      }
    } else {
      std::string parent = DirName(path);
      if (parent != madeDir) {
        std::filesystem::create_directories(parent, ec);
        if (ec) {
          failed(e->name, SysError("mkdir", parent, ec.value()));
          continue;
        }
        madeDir = parent;
      }
      // The creation itself tells whether anything is there, links included.
      std::string out = path;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e->perm);
      if (fd < 0 && errno == EEXIST) {
        // What is there passes the whole check before it is asked about.
        if (auto again = resolver.Resolve(e->name); !again) {
          failed(e->name, again.error());
          continue;
        }
        line.Flush();
        std::string prompt = fmt::format("\nOverwrite '{}'? (y/N) ", path);
        std::string answer = LowerAscii(TrimSpace(ask ? ask(prompt) : GetInput(prompt)));
        if (answer != "y" && answer != "yes") {
          say(fmt::format("Skipping '{}'\n", path));
          continue;
        }
        auto replacement = openReplacement(path, e->perm);
        if (!replacement) {
          failed(e->name, replacement.error());
          continue;
        }
        std::tie(fd, out) = std::move(*replacement);
      } else if (fd < 0) {
        failed(e->name, SysError("open", path, errno));
        continue;
      }
      // A file's time is set on it as soon as it is written: nothing later in the archive
      // changes it, unlike a folder's.
      auto setTime = [&](int written) {
        if (!e->mtime) return;
        setEntryTime(path, written, *e->mtime, [&](std::string_view text) {
          line.Flush();
          say(text);
        });
      };
      if (auto r = extractFile(uf, fd, out, path, e->size, buf, setTime); !r) {
        failed(e->name, r.error());
      }
      continue;
    }
    if (e->mtime) times.emplace_back(path, *e->mtime);
  }
  line.Flush();

  for (const auto& [path, t] : times) setEntryTime(path, -1, t, say);
  say("\n");

  if (!failures.empty()) {
    constexpr size_t kNamed = 20;
    std::string list;
    for (size_t i = 0; i < failures.size() && i < kNamed; ++i) list += (i ? "; " : "") + failures[i];
    if (failures.size() > kNamed) list += fmt::format("; and {} more", failures.size() - kNamed);
    return Failf("failed to unzip {} of {} entries: {}", failures.size(), total, list);
  }
  return Ok();
}

}  // namespace zorv::utils
