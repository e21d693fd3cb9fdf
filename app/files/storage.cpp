/*
 * Answers questions about URIs from the local file system and opens links. The file helpers first
 * refuse an empty or foreign URI, then turn the URI into a path for the system call. ChildDownload
 * builds on DownloadsOverride, IsDirectory and Child to turn a relative name into a location,
 * making its folders on the way. OpenDAV uses isDAV to get the equivalent schemes of a link and
 * tries registered handlers, then a network share, then the plain web address.
 */
#include "files/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <QStandardPaths>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "base/log.hpp"
#include "base/system.hpp"
#include "core/platform.hpp"

namespace zorv::app {
namespace {

std::string pathOf(const QUrl& uri) { return uri.path().toStdString(); }

// The Downloads folder tests set instead of the system's, kept by the App.
struct DownloadsOverride {
  std::mutex mu;
  // Two levels: the outer one empty means ask the system, the inner one empty means act as if
  // there were no Downloads folder. setDownloadDir(nullopt) sets the second state and does not
  // bring back the system's folder.
  std::optional<std::optional<std::string>> value;
};
DownloadsOverride& downloadsOverride() { return zorvApp().part<DownloadsOverride>(); }

std::string downloadsPath() {
  auto& slot = downloadsOverride();
  std::lock_guard lock(slot.mu);
  if (slot.value) return slot.value->value_or("");
  return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
}

Result<QUrl> parseURL(const std::string& text) {
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) {
    return Failf("parse \"{}\": {}", text, url.errorString().toStdString());
  }
  return url;
}

}  // namespace

bool isFileURI(const QUrl& uri) { return uri.scheme().isEmpty() || uri.scheme() == "file"; }

QUrl fileURI(const std::string& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); }

std::string uriBase(const QUrl& uri) { return sanitizeFileName(uri.fileName().toStdString()); }

// Follows symbolic links. A failing stat and a URI of another scheme both count as not a folder.
bool IsDirectory(const QUrl& uri) {
  if (uri.isEmpty() || !isFileURI(uri)) return false;
  struct stat st {};
  return ::stat(pathOf(uri).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Best effort: the outcome of the system call is dropped, so callers learn of no failure.
void setModTime(const QUrl& uri, std::chrono::system_clock::time_point t) {
  if (uri.isEmpty() || !isFileURI(uri)) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, which the
  // system call does not accept. Half a second before the epoch gives 0 s and -500000000 ns,
  // turned here into -1 s and 500000000 ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    times[1].tv_sec -= 1;
  }
  (void)::utimensat(AT_FDCWD, pathOf(uri).c_str(), times, 0);
}

Result<int64_t> getSize(const QUrl& uri) {
  if (uri.isEmpty()) return Fail(kURIIsNil);
  if (!isFileURI(uri)) return Fail(kURINotFile);
  struct stat st {};
  if (::stat(pathOf(uri).c_str(), &st) != 0) return std::unexpected(SysError("stat", pathOf(uri), errno));
  return static_cast<int64_t>(st.st_size);
}

FileReader::~FileReader() { (void)Close(); }

Result<size_t> FileReader::Read(std::span<char> buffer) {
  if (!fd_.valid()) return Fail(kFileIsNil);
  if (buffer.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    // A signal may interrupt the read before any data arrives, and then it is repeated. A result
    // shorter than the buffer is returned as it is, so callers loop until 0.
    if (errno != EINTR) return std::unexpected(SysError("read", pathOf(uri_), errno));
  }
}

Result<> FileReader::Close() { return sys::Close(fd_, pathOf(uri_)); }

Result<std::unique_ptr<FileReader>> Reader(const QUrl& uri) {
  if (uri.isEmpty()) return Fail(kURIIsNil);
  if (!isFileURI(uri)) return Fail(kURINotReadable);
  std::string path = pathOf(uri);
  if (path.empty()) return Failf("open: {}", std::strerror(EINVAL));
  Fd fd = TRY(sys::Open(path, O_RDONLY | O_CLOEXEC));
  return std::make_unique<FileReader>(uri, std::move(fd));
}

Result<std::vector<QUrl>> List(const QUrl& uri) {
  if (uri.isEmpty()) return Fail(kURIIsNul);
  if (!isFileURI(uri)) return Failf("no storage lists the scheme \"{}\"", uri.scheme().toStdString());
  std::string dir = pathOf(uri);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(SysError("open", dir, errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting by bytes makes the result repeatable. Links are listed
  // under their own names, not resolved.
  std::sort(names.begin(), names.end());
  std::vector<QUrl> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(fileURI((std::filesystem::path(dir) / n).string()));
  return out;
}

ModTimeResult ModTime(const QUrl& uri) {
  if (uri.isEmpty()) return {std::chrono::system_clock::now(), Error(kURIIsNil)};
  return fileModTime(pathOf(uri));
}

Result<ChildResult> Child(const QUrl& folder, const std::string& name) {
  if (folder.isEmpty()) return Fail(kURIIsNil);
  if (!isFileURI(folder)) return Failf("no storage for the scheme \"{}\"", folder.scheme().toStdString());
  // Only builds the URI and does not check that the child exists. The release function does
  // nothing but is set, so callers can call it unconditionally.
  return ChildResult{fileURI((std::filesystem::path(pathOf(folder)) / name).string()), [] {}};
}

Result<ChildResult> ChildTreeNested(const QUrl&, const std::string&) { return Fail(kNotSupported); }

void setDownloadDir(std::optional<std::string> path) {
  auto& slot = downloadsOverride();
  std::lock_guard lock(slot.mu);
  slot.value = std::move(path);
}

Result<QUrl> DownloadDir() {
  std::string d = downloadsPath();
  if (d.empty()) return Fail(kNoDownloads);
  return fileURI(d);
}

// With Downloads at /d, "a/b/c.txt" makes /d/a/b and returns the URI of /d/a/b/c.txt. The file
// itself is not created.
Result<ChildResult> ChildDownload(const std::string& path) {
  std::string downloads = downloadsPath();
  if (downloads.empty()) return Fail(kNoDownloads);
  std::filesystem::path rel(path);
  if (path.empty() || rel.is_absolute()) return Failf("invalid name \"{}\": not a relative path", path);
  // Compares whole elements, so "a/../b" is refused while "a..b" is an ordinary name.
  for (const auto& part : rel) {
    if (part == "..") return Failf("invalid name \"{}\": \"..\" is not allowed", path);
  }
  std::filesystem::path parent(downloads);
  std::filesystem::path folder = rel.parent_path();
  // "x.txt" has an empty parent and "./x.txt" has "."; both go straight into Downloads.
  if (!folder.empty() && folder != ".") {
    std::filesystem::path dir = parent / folder;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      // The umask may have narrowed the mode, so it is set again, on the innermost folder alone. A
      // failure here is ignored because the folder exists and may still be usable.
      std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
      ec.clear();
    }
    if (ec) return Failf("failed to create directory {}: {}", dir.string(), ec.message());
    parent = dir;
  }
  QUrl parentURI = fileURI(parent.string());
  if (!IsDirectory(parentURI)) {
    struct stat st {};
    // Tells a missing folder from one that is there but is no directory.
    if (::stat(parent.c_str(), &st) != 0 && errno == ENOENT) return Failf("the folder {} is missing", parent.string());
    return Failf("create lister for {}: {}", parentURI.toString().toStdString(), std::strerror(ENOTDIR));
  }
  std::string name = rel.filename().string();
  // "a/" has an empty last element and "a/." has ".", so neither names a file.
  if (name.empty() || name == ".") return Failf("invalid name \"{}\": no file name", path);
  return Child(parentURI, name);
}

std::optional<DAVLink> isDAV(const std::string& link) {
  auto url = parseURL(link);
  if (!url) return std::nullopt;
  QString scheme = url->scheme().toLower();
  DAVLink out;
  if (scheme == "dav" || scheme == "webdav") {
    out.schemes = {"http", "dav", "webdav"};
  } else if (scheme == "davs" || scheme == "webdavs") {
    out.schemes = {"https", "davs", "webdavs"};
  } else {
    return std::nullopt;
  }
  out.httpURL = *url;
  out.httpURL.setScheme(QString::fromStdString(out.schemes[0]));
  out.httpText = out.httpURL.toString(QUrl::FullyEncoded).toStdString();
  return out;
}

Result<> OpenURL(const std::string& text) {
  QUrl url = TRY(parseURL(text));
  return platform().openURL(url);
}

Result<> OpenDAV(const std::string& link) {
  // Parsed before isDAV, which answers a malformed link with nullopt and would hide the parse
  // error.
  QUrl url = TRY(parseURL(link));
  auto dav = isDAV(link);
  if (!dav) return platform().openURL(url);
  // Both spellings are tried whichever the link used, so a webdavs link may open with a davs
  // handler.
  for (int i : {1, 2}) {
    const std::string& scheme = dav->schemes[static_cast<size_t>(i)];
    if (platform().registered(scheme)) {
      url.setScheme(QString::fromStdString(scheme));
      return platform().openURL(url);
    }
  }
  QUrl share = dav->httpURL;
  if (netUse(share, false)) {
    // The cleanup is registered only once the share is connected, and it holds its own copy of the
    // URL because it runs after this function has returned.
    addCleanupFunc([share] { (void)netUse(share, true); });
    return Ok();
  }
  return platform().openURL(share);
}

}  // namespace zorv::app
