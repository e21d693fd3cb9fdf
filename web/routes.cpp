/*
 * Serves a folder over WebDAV, with HTML listings for browsers. CreateLocalHandler builds one file
 * system and gives it to both the WebDAV handler and the class that wraps it. Serve answers the
 * favicon and a GET on a folder itself; other requests go on to the WebDAV handler, after a
 * Destination naming this server is cut to its path and one naming another is refused. For a GET
 * on a file, the content type is worked out before the handler runs and set on its answer
 * afterwards.
 */
#include "web/routes.hpp"

#include <algorithm>
#include <filesystem>

#include "base/log.hpp"
#include "web/chat.hpp"
#include "web/listing_page.hpp"
#include "web/mime.hpp"
#include "web/path.hpp"
#include "web/resolving_fs.hpp"
#include "web/shell_hooks.hpp"
#include "web/webdav/handler.hpp"

namespace zorv::web {
namespace {

// Given to the WebDAV handler as its logger, and called by Serve for the refusal it makes itself.
// It does more than log: a PUT, DELETE, MKCOL or MOVE reported without an error also refreshes the
// views. A reported error refreshes nothing.
void requestLogger(const Request& req, const Error* err) {
  if (err) {
    LOG_ERROR("WebDAV request {} {}: {}", req.method, req.path, *err);
  } else {
    LOG_INFO("WebDAV request {} {}", req.method, req.path);
    const auto& m = req.method;
    if (m == "PUT" || m == "DELETE" || m == "MKCOL" || m == "MOVE") {
      // The shell's handler refreshes the Send tab and the open pages; without a shell, the pages.
      if (auto refresh = GetShellHooks().refreshSendView) refresh();
      else broadcastRefresh();
    }
  }
  if ((req.method == "MOVE" || req.method == "COPY") && !req.Header("Destination").empty()) {
    LOG_DEBUG("  Destination header: {}", req.Header("Destination"));
  }
}

// Last element of the shell's staging folder, "/data/send//" giving "send". Empty without a hook
// or a folder, and for "/" itself; callers then use labels of their own.
std::string stagingName() {
  auto fn = GetShellHooks().stagingDir;
  std::string dir = fn ? fn() : "";
  if (dir.empty()) return "";
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  auto p = dir.find_last_of("/\\");
  return p == std::string::npos ? dir : dir.substr(p + 1);
}

std::string localTime(int64_t ns) {
  time_t t = time_t(ns / 1000000000);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d %H%M%S", &tm);
  return buf;
}

// Host and port of an authority ("host", "host:port", "[v6]:port"), the host in lower case
// without a final dot, the port the scheme's own when none is given.
std::pair<std::string, std::string> hostAndPort(std::string_view authority, bool secure) {
  // User info goes first, because its colon would be taken for the port's: "user:pw@host" must
  // give "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    // The brackets stay in the host, so the colons of an IPv6 address are not searched for a port:
    // "[::1]:8080" gives "[::1]" and "8080". Without a closing bracket the whole text is the host.
    host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    if (close != std::string_view::npos && authority.substr(close + 1).starts_with(':')) port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  std::string h(host);
  for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
  while (!h.empty() && h.back() == '.') h.pop_back();
  // "host:" has an empty port and also gets the default, so it equals "host".
  return {h, port.empty() ? (secure ? "443" : "80") : std::string(port)};
}

// Whether an absolute Destination ("scheme://authority/path") names the server the request came
// to, by the request's Host; without a Host there is nothing to tell it by.
bool destinationHere(std::string_view dest, size_t schemeEnd, const Request& req) {
  std::string_view host = req.Header("Host");
  if (host.empty()) return true;
  std::string scheme(dest.substr(0, schemeEnd));
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string_view authority = dest.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return hostAndPort(authority, scheme == "https") == hostAndPort(host, req.secure);
}

}  // namespace

// Each round of the loop moves up one unit: 5242880 starts with n at 5120, ends with n at 5 and
// prints "5.0 MB". The largest int64_t stops at unit 5, the E, so the index stays in the string.
// Rounding comes after the unit is chosen, so 1048575 prints "1024.0 KB".
std::string FormatSize(int64_t size) {
  if (size < 1024) return fmt::format("{} B", size);
  int64_t div = 1024, n = size >> 10;
  int unit = 0;
  while (n >= 1024) {
    n >>= 10;
    div *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", double(size) / double(div), "KMGTPE"[unit]);
}

std::shared_ptr<FileSystem> CreateFileSystem(const std::string& root) {
  std::filesystem::path p(root);
  // A trailing slash leaves the filename empty; the parent path of "/data/send/" is "/data/send",
  // whose last name can be compared.
  if (!p.has_filename()) p = p.parent_path();
  // The folder's name alone chooses the file system that follows links.
  if (p.filename() == "send") return NewResolvingFileSystem(root);
  return NewDirFileSystem(root);
}

std::shared_ptr<Handler> CreateLocalHandler(const std::string& root) {
  auto fs = CreateFileSystem(root);
  return std::make_shared<WebDAVWithDirectoryListing>(dav::NewHandler(fs, requestLogger), fs);
}

UploadStart WebDAVWithDirectoryListing::BeginUpload(Request& req) {
  LOG_INFO("Request {} {}", req.method, req.path);
  return webdavHandler_->BeginUpload(req);
}

Response WebDAVWithDirectoryListing::Serve(Request& req) {
  // Checked before the file system, so a file of this name in the root is not reached through
  // here.
  if (req.path == "/favicon.ico") {
    LOG_DEBUG("Request {} {}", req.method, req.path);
    return serveFavicon(req);
  }
  std::string contentType;
  if (req.method == "GET") {
    LOG_INFO("Request {} {}", req.method, req.path);
    // When Stat fails, contentType stays empty and the WebDAV handler gives the answer.
    if (auto fi = fileSystem_->Stat(req.path)) {
      if (fi->isDir) return serveDirectoryListing(req);
      std::string base = BaseName(req.path);
      auto dot = base.rfind('.');
      std::optional<std::string> type;
      // The last dot counts, so "a.tar.gz" is looked up as ".gz".
      if (dot != std::string::npos) type = TypeByExtension(base.substr(dot));
      if (type) {
        std::string ext = base.substr(dot);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        // Overrides the table, which gives video/quicktime for this extension.
        if (ext == ".mov") type = "video/mp4";
        if (ext == ".flac") type = "audio/flac";
        contentType = *type;
      } else if (auto f = fileSystem_->OpenFile(req.path, O_RDONLY, 0)) {
        // Sniffing is the fallback for a missing or unknown extension. An empty or unreadable file
        // leaves contentType empty, and the handler's own type stands.
        char buf[512];
        if (auto n = (*f)->Read(std::span(buf, sizeof buf)); n && *n > 0) contentType = SniffContentType({buf, *n});
      }
    }
  }
  if ((req.method == "MOVE" || req.method == "COPY") && !req.Header("Destination").empty()) {
    std::string dest(req.Header("Destination"));
    LOG_DEBUG("Original Destination: {}", dest);
    // A destination that starts with "/" is a path even when it holds "://", so it is left as it
    // is.
    if (auto s = dest.find("://"); s != std::string::npos) {
      // This server copies and moves only within itself: another server is a gateway's work.
      if (dest.front() != '/' && !destinationHere(dest, s, req)) {
        Error err(fmt::format("Destination {} is on another server", dest));
        // The WebDAV handler never gets this request, so the refusal is logged here.
        requestLogger(req, &err);
        return Response::Text(502, "Bad Gateway: Destination on another server");
      }
      if (auto slash = dest.find('/', s + 3); slash != std::string::npos) {
        req.headers.set("Destination", dest.substr(slash));
        LOG_DEBUG("Fixed Destination: {}", dest.substr(slash));
      }
    }
  }
  Response resp = webdavHandler_->Serve(req);
  // Other statuses keep the type the handler gave, since their body is not the file.
  if (!contentType.empty() && (resp.status == 200 || resp.status == 206)) {
    resp.Set("Content-Type", contentType);
    if (contentType.starts_with("audio/") || contentType.starts_with("video/")) resp.Set("Accept-Ranges", "bytes");
  }
  return resp;
}

Response WebDAVWithDirectoryListing::serveFavicon(const Request& req) {
  Response r;
  if (req.method == "OPTIONS") {
    r.Set("Allow", "GET, HEAD, OPTIONS");
    r.Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    r.Set("Access-Control-Allow-Origin", "*");
    return r;
  }
  std::string icon = GetShellHooks().appIcon;
  if (icon.empty()) return Response::Text(404, "404 page not found");
  r.Set("Content-Type", "image/png");
  r.Set("Cache-Control", "public, max-age=86400");
  r.Set("Access-Control-Allow-Origin", "*");
  if (req.method == "HEAD") {
    // The body stays empty for HEAD, so the length a GET would have is set by hand.
    r.Set("Content-Length", std::to_string(icon.size()));
  } else {
    r.body = std::move(icon);
  }
  return r;
}

Response WebDAVWithDirectoryListing::serveDirectoryListing(const Request& req) {
  auto dir = fileSystem_->OpenFile(req.path, O_RDONLY, 0);
  if (!dir) return Response::Text(500, "Error opening directory");
  auto self = (*dir)->Stat();
  if (!self || !self->isDir) return Response::Text(400, "Not a directory");
  auto entries = (*dir)->Readdir(-1);
  if (!entries) return Response::Text(500, "Error reading directory");
  // Folders come first, then names in byte order, which puts "B" before "a".
  std::sort(entries->begin(), entries->end(), [](const FileInfo& a, const FileInfo& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return a.name < b.name;
  });
  std::string current = req.path;
  while (!current.empty() && current.front() == '/') current.erase(0, 1);
  current = "/" + current;
  if (current == "/.") current = "/";
  // The owner's write bit of the folder decides whether the page offers uploads.
  bool writable = (self->mode & 0200) != 0;
  std::string staging = stagingName();
  std::string rootLabel = staging.empty() || staging == "." ? "Root" : staging;
  std::string title = (staging.empty() ? "WebDAV" : staging) + (current == "/" ? "" : current);
  std::string rows;
  rows.reserve(entries->size() * 160);
  // Lives outside the loop body's branch because fi points at it until the row is written.
  FileInfo followed;
  for (auto& e : *entries) {
    std::string path = CleanPath(req.path + "/" + e.name);
    // What the listing gives already follows nothing but a link: only links (and the resolving
    // file system's linked entries) need a look of their own, which also drops dangling ones.
    const FileInfo* fi = &e;
    if (e.isLink || e.isVirtual) {
      auto st = fileSystem_->Stat(path);
      if (!st) continue;
      followed = std::move(*st);
      fi = &followed;
    }
    // The link is made from the exact bytes of the name, while the label goes through ShownText. A
    // name that is not UTF-8 thus reads cleanly and still leads to its file.
    std::string href = HtmlEscape(PercentEncodePath(path));
    rows.append("<tr>\n\t<td class=\"name\"><a href=\"").append(href).append("\">").append(HtmlEscape(ShownText(e.name)));
    if (e.isDir) rows += '/';
    rows.append("</a></td>\n\t<td class=\"meta\">");
    if (!e.isDir) rows.append(FormatSize(fi->size));
    rows.append(" ").append(localTime(fi->modTimeNs));
    // The resolving file system clears the write bits of linked entries, so these get no delete
    // box.
    if (fi->mode & 0200) {
      rows.append(" <input type=\"checkbox\" class=\"del-chk\" data-path=\"").append(href).append("\" onclick=\"onDelChk()\">");
    }
    rows.append("</td>\n</tr>\n");
  }
  std::string page = getDirectoryHTML();
  // Names in the title and rows have their "<" escaped, so a file name cannot spell one of the
  // markers replaced after it.
  ReplaceAllIn(page, "<!--PH-->TITLE<!--PH-->", HtmlEscape(ShownText(title)));
  ReplaceAllIn(page, "<!--PH-->BREADCRUMBS<!--PH-->", generateBreadcrumbs(current, writable, rootLabel));
  ReplaceAllIn(page, "<!--PH-->FILES<!--PH-->", rows);
  ReplaceAllIn(page, "<!--PH-->CAN_UPLOAD<!--PH-->", writable ? "true" : "false");
  Response r;
  r.Set("Content-Type", "text/html; charset=utf-8");
  r.body = ApplyChatBlock(std::move(page), isLocalRequest(req));
  return r;
}

}  // namespace zorv::web
