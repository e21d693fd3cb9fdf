/*
 * Serves a folder of the local disk through descriptors instead of full paths. Each operation
 * opens the root anew, turns the name into a relative path and has the kernel resolve it beneath
 * that root. Creating, removing and renaming first open the parent folder and then act on the last
 * name within it, so a link in that last place is not followed. Opened files become OsFile objects
 * that own their descriptor, and system errors are turned into the canonical texts the handler
 * tests for.
 */
#include <dirent.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "web/filesystem.hpp"
#include "web/path.hpp"

namespace zorv::web {

// Maps errno to a canonical text and wraps it as the cause, so that a caller can test for it
// whatever the operation and name. Other codes keep the system's own wording and match none of the
// canonical texts.
Error ErrnoError(std::string_view op, std::string_view name, int err) {
  std::string_view canon;
  switch (err) {
    case ENOENT: canon = kErrNotExist; break;
    // EXDEV is what openat2 reports when a path would leave the root, and ELOOP when a link may
    // not be followed, so both count as a refusal.
    case EACCES: case EPERM: case EXDEV: case ELOOP: canon = kErrPermission; break;
    case EEXIST: canon = kErrExist; break;
    case EINVAL: canon = kErrInvalid; break;
    case ENOTDIR: canon = kErrNotDir; break;
    case EISDIR: canon = kErrIsDir; break;
    case ENOTEMPTY: canon = kErrNotEmpty; break;
    case ENOSPC: case EDQUOT: canon = kErrNoSpace; break;
    case ENAMETOOLONG: canon = kErrNameTooLong; break;
    default: return Error(fmt::format("{} {}: {}", op, name, std::strerror(err)));
  }
  return Wrap(Error(std::string(canon)), "{} {}", op, name);
}

Error PermissionDenied(std::string_view op, std::string_view name) { return ErrnoError(op, name, EACCES); }

FileInfo InfoFromStat(const struct stat& st, std::string name) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  fi.mode = st.st_mode & 07777;
  // Widened before multiplying so the product is computed in 64 bits: 1 s and 500000000 ns give
  // 1500000000.
  fi.modTimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

namespace {

// Owns fd_ from construction until Close or the destructor, whichever comes first; -1 marks it as
// closed.
class OsFile : public File {
 public:
  OsFile(int fd, std::string name, bool readOnly) : fd_(fd), name_(std::move(name)), readOnly_(readOnly) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(std::span<char> buf) override {
    ssize_t n;
    do n = ::read(fd_, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(ErrnoError("read", name_, errno));
    return size_t(n);
  }
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    ssize_t n;
    do n = ::pread(fd_, buf.data(), buf.size(), off);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(ErrnoError("read", name_, errno));
    return size_t(n);
  }
  // Loops because write may take only part of the data. The result is the full size or an error:
  // when a later piece fails, the bytes already written are not reported.
  Result<size_t> Write(std::span<const char> data) override {
    if (readOnly_) return std::unexpected(PermissionDenied("write", name_));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(ErrnoError("write", name_, errno));
      done += size_t(n);
    }
    return done;
  }
  Result<int64_t> Seek(int64_t off, int whence) override {
    off_t r = ::lseek(fd_, off, whence);
    if (r < 0) return std::unexpected(ErrnoError("seek", name_, errno));
    return int64_t(r);
  }
  Result<> Close() override {
    // A second Close ends here with "invalid argument" instead of closing a number that may by now
    // belong to another file.
    if (fd_ < 0) return std::unexpected(ErrnoError("close", name_, EINVAL));
    int r = ::close(fd_);
    // Cleared even when close fails, since Linux has released the descriptor by then. For the same
    // reason EINTR counts as success and is not retried.
    fd_ = -1;
    if (r < 0 && errno != EINTR) return std::unexpected(ErrnoError("close", name_, errno));
    return Ok();
  }
  int NativeHandle() const override { return fd_; }
  Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) < 0) return std::unexpected(ErrnoError("stat", name_, errno));
    return InfoFromStat(st, BaseName(name_));
  }
  Result<std::vector<FileInfo>> Readdir(int count) override {
    // fdopendir takes over the descriptor it is given, so it gets a duplicate and fd_ stays open
    // after closedir. The duplicate shares its position with fd_, which is why the listing is
    // rewound first; each call therefore starts at the first entry.
    int dfd = ::dup(fd_);
    if (dfd < 0) return std::unexpected(ErrnoError("readdir", name_, errno));
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      // Saved because the close that follows may change errno.
      int e = errno;
      ::close(dfd);
      return std::unexpected(ErrnoError("readdir", name_, e));
    }
    ::rewinddir(d);
    std::vector<FileInfo> out;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == ".." || n.starts_with(kUploadTempPrefix)) continue;
      struct stat st;
      // An entry that vanished since it was read, or cannot be examined, is left out without
      // failing the listing. Links are described themselves, so a link to a folder has isDir false
      // and isLink true.
      if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
      out.push_back(InfoFromStat(st, std::string(n)));
      out.back().isLink = S_ISLNK(st.st_mode);
      if (count > 0 && int(out.size()) >= count) break;
    }
    ::closedir(d);
    return out;
  }

 private:
  int fd_;
  std::string name_;
  bool readOnly_;
};

// Opens rel below rootFd, or returns -1 with errno set. The kernel does the check while it
// resolves, so a link swapped in midway cannot lead outside as it could between a separate check
// and open.
int openBeneath(int rootFd, const std::string& rel, int flags, mode_t perm) {
  struct open_how how {};
  how.flags = uint64_t(flags) | O_CLOEXEC;
  // openat2 fails with EINVAL when a mode is given for an open that creates nothing.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? perm : 0;
  // Absolute links and ".." steps that would leave rootFd fail; the second flag also refuses the
  // /proc style links that jump straight to an object.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long r;
  do r = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
  while (r < 0 && errno == EINTR);
  return int(r);
}

// Keeps only the root's path and no open descriptor, so an operation sees whatever folder is at
// that path when it starts.
class DirFileSystem : public FileSystem {
 public:
  explicit DirFileSystem(std::string root) : root_(std::move(root)) {}

  Result<> Mkdir(const std::string& name, mode_t perm) override {
    auto [parent, leaf] = TRY(openParent("mkdir", name));
    // For the root the leaf is ".", which mkdirat answers with EEXIST.
    int r = ::mkdirat(parent.fd, leaf.c_str(), perm);
    if (r < 0) return std::unexpected(ErrnoError("mkdir", name, errno));
    return Ok();
  }

  Result<std::unique_ptr<File>> OpenFile(const std::string& name, int flags, mode_t perm) override {
    Fd root = TRY(openRoot("open", name));
    auto rel = TRY(relative("open", name));
    int fd = openBeneath(root.fd, rel, flags, perm);
    if (fd < 0) return std::unexpected(ErrnoError("open", name, errno));
    return NewOsFile(fd, name, (flags & O_ACCMODE) == O_RDONLY);
  }

  Result<> RemoveAll(const std::string& name) override {
    auto [parent, leaf] = TRY(openParent("remove", name));
    // The root itself is never removed; a name such as "/" or "" ends up here.
    if (leaf == ".") return std::unexpected(PermissionDenied("remove", name));
    return removeAt(parent.fd, leaf, name);
  }

  Result<> Rename(const std::string& oldName, const std::string& newName) override {
    auto [p1, l1] = TRY(openParent("rename", oldName));
    auto [p2, l2] = TRY(openParent("rename", newName));
    if (l1 == "." || l2 == ".") return std::unexpected(PermissionDenied("rename", oldName));
    // An existing file at the new name is replaced, as renameat does. Errors name the old path
    // even when the new one is at fault.
    if (::renameat(p1.fd, l1.c_str(), p2.fd, l2.c_str()) < 0) return std::unexpected(ErrnoError("rename", oldName, errno));
    return Ok();
  }

  Result<FileInfo> Stat(const std::string& name) override {
    Fd root = TRY(openRoot("stat", name));
    auto rel = TRY(relative("stat", name));
    // O_PATH needs no read permission on the file itself. A link in the last place is followed
    // here as long as it stays beneath the root, so the answer describes its target.
    Fd f{openBeneath(root.fd, rel, O_PATH, 0)};
    // No file has a name longer than the system takes: looking one up finds nothing.
    if (f.fd < 0) return std::unexpected(ErrnoError("stat", name, errno == ENAMETOOLONG ? ENOENT : errno));
    struct stat st;
    if (::fstat(f.fd, &st) < 0) return std::unexpected(ErrnoError("stat", name, errno));
    return InfoFromStat(st, BaseName(name));
  }

 private:
  // Closes its descriptor when it goes out of scope. Move assignment swaps, so the descriptor held
  // before is closed when the moved-from object dies; the removal walk relies on this to drop the
  // folder it leaves.
  struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
      std::swap(fd, o.fd);
      return *this;
    }
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };

  Result<Fd> openRoot(std::string_view op, const std::string& name) {
    int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ErrnoError(op, name, errno));
    return Fd(fd);
  }

  // The name without its leading "/", "." for the root; names that climb are refused.
  Result<std::string> relative(std::string_view op, const std::string& name) {
    // "/a/b" becomes "a/b", while "" and "/" become ".". The leading slash must go because
    // RESOLVE_BENEATH refuses absolute paths.
    auto t = DetectPathTraversal(name.empty() || name[0] != '/' ? "/" + name : name);
    if (t.climbs) return std::unexpected(PermissionDenied(op, name));
    if (t.cleaned == "/") return std::string(".");
    return t.cleaned.substr(1);
  }

  // Opens the folder that holds name and returns it with the last element: "/a/b/c" gives "a/b"
  // opened and "c", and "/c" gives the root and "c". The root itself comes back as ".", which
  // callers must check for where they may not touch it.
  Result<std::pair<Fd, std::string>> openParent(std::string_view op, const std::string& name) {
    auto rel = TRY(relative(op, name));
    Fd root = TRY(openRoot(op, name));
    if (rel == ".") return std::pair{std::move(root), std::string(".")};
    auto slash = rel.rfind('/');
    std::string parentRel = slash == std::string::npos ? "." : rel.substr(0, slash);
    std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    Fd parent{openBeneath(root.fd, parentRel, O_PATH | O_DIRECTORY, 0)};
    // A path that runs through a plain file is reported as not existing.
    if (parent.fd < 0) return std::unexpected(ErrnoError(op, name, errno == ENOTDIR ? ENOENT : errno));
    return std::pair{std::move(parent), leaf};
  }

  // A folder of a removal walk: what is still to enter below it, and whether anything in it
  // had to stay (then it stays too).
  struct Level {
    std::string leaf;  // its name in the folder above
    // Device and inode recorded when the entry was listed; they prove later that the folder opened
    // under this name is still the same one.
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Level> pending;
    bool keep = false;
  };

  // Removes every entry of the open folder that is not a folder itself; the folders are left in
  // level.pending.
  static void clearFiles(int fd, Level& level, Result<>& res, const std::string& name) {
    // Only the first error is kept in res, but each one marks the folder as staying, since it
    // cannot become empty.
    auto fail = [&](int err) {
      level.keep = true;
      if (res) res = std::unexpected(ErrnoError("remove", name, err));
    };
    int dfd = ::dup(fd);
    DIR* d = dfd < 0 ? nullptr : ::fdopendir(dfd);
    if (!d) {
      int e = errno;
      if (dfd >= 0) ::close(dfd);
      return fail(e);
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      // Upload temporaries are not skipped here as they are in Readdir; one left behind would keep
      // the folder from being removed.
      if (n == "." || n == "..") continue;
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        // An entry that is already gone is what the removal wants, so ENOENT is no failure.
        if (errno != ENOENT) fail(errno);
      } else if (S_ISDIR(st.st_mode)) {
        level.pending.push_back(Level{std::string(n), st.st_dev, st.st_ino, {}, false});
      } else if (::unlinkat(fd, e->d_name, 0) < 0 && errno != ENOENT) {
        fail(errno);
      }
    }
    ::closedir(d);
  }

  // Removes an entry and everything below it without following any link. The walk holds one
  // folder open at a time and climbs back through "..", checked against the folder it came
  // from, so neither the call stack nor the descriptors grow with the depth of the tree.
  Result<> removeAt(int dirFd, const std::string& leaf, const std::string& name) {
    struct stat st;
    if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
      return std::unexpected(ErrnoError("remove", name, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dirFd, leaf.c_str(), 0) < 0) return std::unexpected(ErrnoError("remove", name, errno));
      return Ok();
    }
    auto same = [](int fd, const Level& l) {
      struct stat s;
      return ::fstat(fd, &s) == 0 && s.st_dev == l.dev && s.st_ino == l.ino;
    };
    Result<> res = Ok();
    std::vector<Level> levels;
    levels.push_back(Level{leaf, st.st_dev, st.st_ino, {}, false});
    Fd cur{::openat(dirFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    // The name could have been given to another folder between the stat and the open; a mismatch
    // is refused as permission denied.
    if (cur.fd < 0 || !same(cur.fd, levels.back())) return std::unexpected(ErrnoError("remove", name, cur.fd < 0 ? errno : EACCES));
    clearFiles(cur.fd, levels.back(), res, name);
    for (;;) {
      // Fetched anew on each pass: the push_back below may move the levels and leave this
      // reference dangling. For D holding x and S, with y in S, the order is: unlink x, enter S,
      // unlink y, climb to D, remove S, and finally remove D after the loop.
      Level& l = levels.back();
      if (!l.pending.empty()) {
        Level sub = std::move(l.pending.back());
        l.pending.pop_back();
        Fd next{::openat(cur.fd, sub.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (next.fd < 0 || !same(next.fd, sub)) {
          // A subfolder that vanished needs no work. One that cannot be opened or was replaced
          // stays, and the walk carries on with its siblings.
          if (!(next.fd < 0 && errno == ENOENT)) {
            l.keep = true;
            if (res) res = std::unexpected(ErrnoError("remove", name, next.fd < 0 ? errno : EACCES));
          }
          continue;
        }
        cur = std::move(next);
        levels.push_back(std::move(sub));
        clearFiles(cur.fd, levels.back(), res, name);
        continue;
      }
      if (levels.size() == 1) break;
      Level& parent = levels[levels.size() - 2];
      Fd up{::openat(cur.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      if (up.fd < 0 || !same(up.fd, parent)) {
        // The tree was moved while it was walked: stop rather than remove anything elsewhere.
        return std::unexpected(ErrnoError("remove", name, up.fd < 0 ? errno : EACCES));
      }
      // A folder that had to stay keeps its parents too, so no removal is tried that is bound to
      // fail with "directory not empty" and hide the first cause.
      if (l.keep) {
        parent.keep = true;
      } else if (::unlinkat(up.fd, l.leaf.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
        parent.keep = true;
        if (res) res = std::unexpected(ErrnoError("remove", name, errno));
      }
      levels.pop_back();
      cur = std::move(up);
    }
    // After any error the top folder stays and the first error is returned, though everything else
    // that could be removed is gone.
    if (!res) return res;
    if (::unlinkat(dirFd, leaf.c_str(), AT_REMOVEDIR) < 0) return std::unexpected(ErrnoError("remove", name, errno));
    return Ok();
  }

  std::string root_;
};

}  // namespace

// Takes ownership of fd, which the caller must not close afterwards.
std::unique_ptr<File> NewOsFile(int fd, std::string name, bool readOnly) {
  return std::make_unique<OsFile>(fd, std::move(name), readOnly);
}

std::shared_ptr<FileSystem> NewDirFileSystem(std::string root) { return std::make_shared<DirFileSystem>(std::move(root)); }

}  // namespace zorv::web
