/*
 * Uploads by wrapping a local file or an already open stream in a reader and handing it to a
 * blocking PUT. uploadToWebDAV chooses between the single-file and the folder route; the folder
 * route sends an MKCOL for the top folder and then walks the tree, so a folder is requested before
 * its contents. A file that fails inside a tree goes to the callback and the walk goes on, so the
 * returned result there tells only whether the folders could be listed.
 */
#include "web/dav_upload.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "web/path.hpp"

namespace zorv::web {

namespace fs = std::filesystem;

namespace {

// A PUT of whatever reader yields; "HTTP %d" for an answer outside 2xx.
Result<> put(const DavURL& target, DavBodyReader reader, std::optional<uint64_t> length) {
  DavRequest req;
  req.method = "PUT";
  req.url = target;
  req.reader = std::move(reader);
  // Without a length the body is sent chunked. DavDo blocks until the exchange is over, so the
  // reader may refer to objects in the caller's frame.
  req.length = length;
  req.headers = {{"Content-Type", "application/octet-stream"}};
  auto a = DavDo(req);
  if (!a) return std::unexpected(a.error());
  if (a->status < 200 || a->status > 299) return Failf("HTTP {}", a->status);
  return Ok();
}

// The stream is captured by reference and must outlive the reader. A short read at the end sets
// failbit as well as eofbit, so only bad() counts as an error: a 10-byte file read through an
// 8-byte buffer yields 8, then 2, then 0, which ends the body.
DavBodyReader fileReader(std::ifstream& in) {
  return [&in](std::span<char> buf) -> Result<size_t> {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) return Fail("read error");
    return static_cast<size_t>(in.gcount());
  };
}

// The base of a document's identifier without characters that cannot be shown.
std::string uriBase(std::string_view uri) {
  while (uri.size() > 1 && uri.back() == '/') uri.remove_suffix(1);
  // "docs/a.txt/" gives "a.txt". A lone "/" is left as it is, and uploadFromURC replaces it.
  auto slash = uri.rfind('/');
  if (slash != std::string_view::npos && uri.size() > 1) uri = uri.substr(slash + 1);
  std::string out;
  // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 names, pass the comparison and are
  // kept.
  for (unsigned char c : uri) {
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  }
  return out;
}

// Every entry below dir in lexical order, a folder before what it holds.
Result<> walkSorted(const fs::path& dir, const std::function<void(const fs::path&, bool)>& visit) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Failf("open {}: {}", dir.string(), ec.message());
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path().filename() < b.path().filename(); });
  for (auto& e : entries) {
    // When the type cannot be read this is false, and the entry is visited as a file.
    bool isDir = e.is_directory(ec);
    visit(e.path(), isDir);
    // A subfolder that cannot be listed ends the whole walk; entries sorted after it are not
    // visited.
    if (isDir) TRY(walkSorted(e.path(), visit));
  }
  return Ok();
}

}  // namespace

std::string EscapeDavSegment(std::string_view s) { return PercentEncode(s, "!$&'()*+,;="); }

DavURL DavTargetURL(const DavURL& folder, std::string_view escapedName) {
  // Slashes may double here, as "/a/" and "f" join to "//a//f"; CleanPath gets the joined form.
  std::string joined = "/" + folder.path + "/" + std::string(escapedName);
  return folder.WithPath(CleanPath(joined));
}

Result<> mkcolWebDAV(const DavURL& url) {
  DavRequest req;
  req.method = "MKCOL";
  req.url = url;
  auto a = DavDo(req);
  if (!a) return std::unexpected(a.error());
  return Ok();
}

Result<> uploadFileToWebDAV(const std::string& localPath, const DavURL& folder, const UploadCallback& cb) {
  std::string name = fs::path(localPath).filename().string();
  DavURL target = DavTargetURL(folder, EscapeDavSegment(name));
  std::ifstream in(localPath, std::ios::binary);
  if (!in) {
    Error e(fmt::format("open {}: {}", localPath, std::strerror(errno)));
    cb(name, e);
    return std::unexpected(e);
  }
  std::error_code ec;
  auto size = fs::file_size(localPath, ec);
  // If the size cannot be read the file is still sent, chunked instead of with an announced
  // length.
  auto r = put(target, fileReader(in), ec ? std::nullopt : std::optional<uint64_t>(size));
  if (!r) {
    Error e = Wrap(r.error(), "upload {}", name);
    cb(name, e);
    return std::unexpected(e);
  }
  cb(name, std::nullopt);
  return Ok();
}

Result<> uploadDirToWebDAV(const std::string& localPath, const DavURL& folder, const UploadCallback& cb) {
  fs::path dir(localPath);
  while (dir.has_relative_path() && dir.filename().empty()) dir = dir.parent_path();  // "D/" is "D"
  std::string base = dir.filename().string();
  DavURL top = DavTargetURL(folder, EscapeDavSegment(base));
  // A failed MKCOL is only logged: the folder may exist already, and otherwise the files' own PUTs
  // report the trouble.
  if (auto r = mkcolWebDAV(top); !r) LOG_WARN("mkcol {}: {}", top.String(), r.error());
  return walkSorted(dir, [&](const fs::path& p, bool isDir) {
    // For the file F in S below D this is "D/S/F", which escapes to the single segment
    // "D%2FS%2FF".
    std::string rel = base + "/" + fs::relative(p, dir).generic_string();
    DavURL target = DavTargetURL(folder, EscapeDavSegment(rel));
    if (isDir) {
      if (auto r = mkcolWebDAV(target); !r) LOG_WARN("mkcol {}: {}", target.String(), r.error());
      return;
    }
    std::string name = p.filename().string();
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      cb(name, Error(fmt::format("open {}: {}", p.string(), std::strerror(errno))));
      return;
    }
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    auto r = put(target, fileReader(in), ec ? std::nullopt : std::optional<uint64_t>(size));
    // The relative path names the file even where the server refused the nested form.
    if (!r) cb(name, Error(fmt::format("upload {}: {}", rel, r.error())));
    else cb(name, std::nullopt);
  });
}

Result<> uploadToWebDAV(const std::string& localPath, const DavURL& folder, const UploadCallback& cb) {
  std::error_code ec;
  auto st = fs::status(localPath, ec);
  // This return does not call cb, whereas a file that fails to open is reported both ways.
  if (ec) return Failf("stat {}: {}", localPath, ec.message());
  if (fs::is_directory(st)) return uploadDirToWebDAV(localPath, folder, cb);
  return uploadFileToWebDAV(localPath, folder, cb);
}

void uploadFromURC(std::istream* stream, std::string_view uri, const DavURL& folder, const UploadCallback& cb) {
  if (!stream) {
    cb("", Error("nil source"));
    return;
  }
  std::string name = uriBase(uri);
  if (name.empty() || name == "/") name = "file";
  // The stream's size is not known here, so no length is passed. The outcome reaches the caller
  // through cb alone.
  auto r = put(DavTargetURL(folder, EscapeDavSegment(name)),
               [stream](std::span<char> buf) -> Result<size_t> {
                 stream->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                 if (stream->bad()) return Fail("read error");
                 return static_cast<size_t>(stream->gcount());
               },
               std::nullopt);
  if (!r) cb(name, r.error());
  else cb(name, std::nullopt);
}

}  // namespace zorv::web
