// Storage-URI helpers: file URIs (scheme "file" or none) are answered from the file system, other
// schemes have no storage on the desktop. Also the opening of links, WebDAV links specially.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QUrl>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "files/files.hpp"

namespace zorv::app {

// Error texts callers recognise.
inline constexpr const char* kURIIsNil = "uri is nil";
inline constexpr const char* kFileIsNil = "file is nil";
inline constexpr const char* kURINotFile = "uri is not file";
inline constexpr const char* kURINotReadable = "uri not readable";
inline constexpr const char* kURIIsNul = "uri is nul";
inline constexpr const char* kNotSupported = "not supported";
inline constexpr const char* kNoDownloads = "failed to get Downloads directory";

// A URI is a QUrl; an empty QUrl is the absent URI.
using Release = std::function<void()>;
bool isFileURI(const QUrl& uri);
QUrl fileURI(const std::string& path);

std::string uriBase(const QUrl& uri);
bool IsDirectory(const QUrl& uri);
void setModTime(const QUrl& uri, std::chrono::system_clock::time_point t);
Result<int64_t> getSize(const QUrl& uri);

// The reader of a local file behind a URI.
class FileReader {
 public:
  FileReader(QUrl uri, Fd fd) : uri_(std::move(uri)), fd_(std::move(fd)) {}
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  // "file is nil" once closed; an empty buffer reads 0 bytes without touching the file; 0 at end.
  Result<size_t> Read(std::span<char> buffer);
  // Closes once; closing again gives no error.
  Result<> Close();
  const QUrl& URI() const { return uri_; }

 private:
  QUrl uri_;
  Fd fd_;
};

Result<std::unique_ptr<FileReader>> Reader(const QUrl& uri);
Result<std::vector<QUrl>> List(const QUrl& uri);
ModTimeResult ModTime(const QUrl& uri);

struct ChildResult {
  QUrl uri;
  Release release;
};
Result<ChildResult> Child(const QUrl& folder, const std::string& name);
Result<ChildResult> ChildTreeNested(const QUrl& folder, const std::string& path);

// The Downloads folder as the desktop reports it (XDG user dirs); tests may set another.
void setDownloadDir(std::optional<std::string> path);
Result<QUrl> DownloadDir();
// A location for a relative path inside Downloads, its folders made (0755). Names from a peer
// reach it, so absolute paths and ".." elements are refused.
Result<ChildResult> ChildDownload(const std::string& path);

// The answer of isDAV for a dav, webdav, davs or webdavs link.
struct DAVLink {
  std::array<std::string, 3> schemes;  // {"http", "dav", "webdav"} or {"https", "davs", "webdavs"}
  std::string httpText;                // the link with the scheme http or https
  QUrl httpURL;
};
std::optional<DAVLink> isDAV(const std::string& link);

Result<> OpenURL(const std::string& text);
// A WebDAV link opens with a registered handler of its dav(s) or webdav(s) scheme, else as a
// network share (removed again at shutdown); any other link goes to OpenURL.
Result<> OpenDAV(const std::string& link);

}  // namespace zorv::app
