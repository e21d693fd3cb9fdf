#include "web/resolving_fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/log.hpp"
#include "web/links.hpp"
#include "web/path.hpp"

namespace zorv::web {
namespace {

constexpr uint32_t kWriteBits = 0222;

std::string dirOf(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos ? "." : (s == 0 ? "/" : p.substr(0, s));
}

std::string joinTarget(const std::string& linkPath, const std::string& target) {
  if (!target.empty() && target[0] == '/') return target;
  return dirOf(linkPath) + "/" + target;
}

std::vector<std::string> elements(const std::string& name) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    if (j > i) out.push_back(name.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

class ResolvingFileSystem;

class ResolvingFile : public File {
 public:
  ResolvingFile(std::unique_ptr<File> f, ResolvingFileSystem* fs, std::string name, std::string resolved, bool virt)
      : file_(std::move(f)), fs_(fs), name_(std::move(name)), resolvedPath_(std::move(resolved)), isVirtual_(virt) {}

  Result<size_t> Read(std::span<char> buf) override { return file_->Read(buf); }
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override { return file_->ReadAt(buf, off); }
  Result<size_t> Write(std::span<const char> data) override {
    if (isVirtual_) return std::unexpected(PermissionDenied("write", name_));
    // Only the program itself plants pseudo-links; a client's bytes never become one.
    if (written_ == 0 && std::string_view(data.data(), data.size()).starts_with(kPseudoLinkPrefix)) {
      return std::unexpected(PermissionDenied("write", name_));
    }
    auto n = TRY(file_->Write(data));
    written_ += n;
    return n;
  }
  Result<int64_t> Seek(int64_t off, int whence) override { return file_->Seek(off, whence); }
  Result<> Close() override {
    if (!file_) return std::unexpected(ErrnoError("close", name_, EINVAL));
    return file_->Close();
  }
  Result<FileInfo> Stat() override;
  int NativeHandle() const override { return file_ ? file_->NativeHandle() : -1; }
  Result<std::vector<FileInfo>> Readdir(int count) override {
    auto entries = TRY(file_->Readdir(count));
    for (auto& e : entries) {
      std::string full = resolvedPath_ + "/" + e.name;
      struct stat st;
      bool isLink = Readlink(full).has_value();
      if (::stat(full.c_str(), &st) == 0) e = InfoFromStat(st, e.name);
      if (isLink || isVirtual_) {
        e.mode &= ~kWriteBits;
        e.isVirtual = true;
      }
    }
    return entries;
  }

 private:
  std::unique_ptr<File> file_;
  ResolvingFileSystem* fs_;
  std::string name_, resolvedPath_;
  bool isVirtual_;
  size_t written_ = 0;
};

class ResolvingFileSystem : public FileSystem {
 public:
  explicit ResolvingFileSystem(std::string root) : root_(std::move(root)), plain_(NewDirFileSystem(root_)) {}

  Result<> Mkdir(const std::string& name, mode_t perm) override {
    auto n = TRY(sanitizePath(name));
    if (isVirtualPath(n)) return std::unexpected(PermissionDenied("mkdir", n));
    return plain_->Mkdir(n, perm);
  }

  Result<std::unique_ptr<File>> OpenFile(const std::string& name, int flags, mode_t perm) override {
    auto n = TRY(sanitizePath(name));
    bool virt = isVirtualPath(n);
    bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_APPEND));
    if (virt && writes) return std::unexpected(PermissionDenied("open", n));
    std::string resolved = resolvePath(n);
    std::unique_ptr<File> f;
    if (virt) {
      // Through a link: the target lies outside the folder by design, and is only ever read.
      int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::unexpected(ErrnoError("open", n, errno));
      f = NewOsFile(fd, n, true);
    } else {
      f = TRY(plain_->OpenFile(n, flags, perm));
    }
    return std::make_unique<ResolvingFile>(std::move(f), this, n, resolved, virt);
  }

  Result<> RemoveAll(const std::string& name) override {
    auto n = TRY(sanitizePath(name));
    if (isVirtualPath(n)) return std::unexpected(PermissionDenied("remove", n));
    return plain_->RemoveAll(n);
  }

  Result<> Rename(const std::string& oldName, const std::string& newName) override {
    auto o = TRY(sanitizePath(oldName));
    auto n = TRY(sanitizePath(newName));
    if (isVirtualPath(o) || isVirtualPath(n)) return std::unexpected(PermissionDenied("rename", o));
    return plain_->Rename(o, n);
  }

  Result<FileInfo> Stat(const std::string& name) override {
    auto n = TRY(sanitizePath(name));
    bool virt = isVirtualPath(n);
    if (!virt) return plain_->Stat(n);
    std::string resolved = resolvePath(n);
    struct stat st;
    if (::stat(resolved.c_str(), &st) < 0) return std::unexpected(ErrnoError("stat", n, errno == ENAMETOOLONG ? ENOENT : errno));
    FileInfo fi = InfoFromStat(st, BaseName(n));
    fi.mode &= ~kWriteBits;
    fi.isVirtual = true;
    return fi;
  }

  Result<> CheckContent(const std::string& name, std::string_view head) override {
    if (head.starts_with(kPseudoLinkPrefix)) return std::unexpected(PermissionDenied("write", name));
    return Ok();
  }

 private:
  Result<std::string> sanitizePath(const std::string& name) {
    // A name that is not rooted is checked as given: it may climb above the root.
    auto t = DetectPathTraversal(name);
    if (t.climbs) {
      LOG_WARN("Path traversal attempt detected: {}", name);
      return std::unexpected(PermissionDenied("open", name));
    }
    return t.cleaned.starts_with("/") ? t.cleaned : CleanPath("/" + t.cleaned);
  }

  // The first element of a name that is a link: its index, its full path and its target.
  struct LinkHit {
    size_t index;
    std::string path, target;
  };

  // Where a link may lie on the way to a name. The kernel walks the whole name once, refusing
  // symbolic links, so a name costs its length rather than one look per prefix (the square of
  // its depth): only a refused walk is looked at element by element.
  enum class Way { NoLink, LastMayBe, Unknown };
  Way quickWay(const std::vector<std::string>& els) {
    if (els.empty()) return Way::NoLink;
    std::string rel;
    for (auto& el : els) rel += (rel.empty() ? "" : "/") + el;
    int rootFd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return Way::Unknown;
    struct open_how how {};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    int err = errno;
    ::close(rootFd);
    if (fd < 0) {
      // Missing on the way: nothing from there on exists, so no link either. A symbolic link
      // (ELOOP), a file where a folder should be (ENOTDIR: perhaps a pseudo-link) or a name
      // too long for one walk: element by element.
      return err == ENOENT ? Way::NoLink : Way::Unknown;
    }
    struct stat st;
    bool ok = ::fstat(int(fd), &st) == 0;
    ::close(int(fd));
    if (!ok || S_ISLNK(st.st_mode)) return Way::Unknown;
    // Every element before the last is a folder reached without a link; the last, a file,
    // may be a pseudo-link.
    return S_ISREG(st.st_mode) ? Way::LastMayBe : Way::NoLink;
  }

  std::optional<LinkHit> firstLink(const std::vector<std::string>& els) {
    switch (quickWay(els)) {
      case Way::NoLink:
        return std::nullopt;
      case Way::LastMayBe: {
        std::string full = root_;
        for (auto& el : els) full += "/" + el;
        if (auto target = Readlink(full)) return LinkHit{els.size() - 1, full, std::move(*target)};
        return std::nullopt;
      }
      case Way::Unknown:
        break;
    }
    std::string cur = root_;
    for (size_t i = 0; i < els.size(); ++i) {
      cur += "/" + els[i];
      if (auto target = Readlink(cur)) return LinkHit{i, cur, std::move(*target)};
    }
    return std::nullopt;
  }

  bool isVirtualPath(const std::string& name) { return firstLink(elements(name)).has_value(); }

  std::string resolvePath(const std::string& name) {
    auto els = elements(name);
    if (auto hit = firstLink(els)) {
      std::string r = joinTarget(hit->path, hit->target);
      for (size_t k = hit->index + 1; k < els.size(); ++k) r += "/" + els[k];
      return r;
    }
    std::string cur = root_;
    for (auto& el : els) cur += "/" + el;
    return cur;
  }

  std::string root_;
  std::shared_ptr<FileSystem> plain_;
};

Result<FileInfo> ResolvingFile::Stat() { return fs_->Stat(name_); }

}  // namespace

std::shared_ptr<FileSystem> NewResolvingFileSystem(std::string root) {
  return std::make_shared<ResolvingFileSystem>(std::move(root));
}

}  // namespace zorv::web
