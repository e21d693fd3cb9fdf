// The WebDAV client behind the remote tree: one-level PROPFIND listings and a connection check,
// each with an overall time limit (5 s), certificates not verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "web/dav_http.hpp"

namespace zorv::web {

struct WebDAVFileNode {
  std::string Path;  // the href exactly as the server sent it
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime{};
  std::string ETag;
  std::vector<WebDAVFileNode> Children;
};

// The listing's request body, as servers expect it.
std::string_view PropfindListingBody();

// The entries of a multistatus answer for the folder at requestedPath, in the server's order.
// The folder's own entry is found by its href, not by its place, so any order is read right.
Result<std::vector<WebDAVFileNode>> ParseMultistatus(std::string_view xml, std::string_view requestedPath);

// "Mon, 02 Jan 2006 15:04:05 GMT"; nullopt when it does not read.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

class WebDAVClient {
 public:
  explicit WebDAVClient(std::chrono::milliseconds timeout = std::chrono::seconds(5)) : timeout_(timeout) {}
  Result<std::vector<WebDAVFileNode>> ListChildren(const DavURL& folder, const Ctx& ctx = nullptr) const;
  // Reachable when the root answers a depth-0 PROPFIND with 207 or 200.
  Result<> CheckConnection(const DavURL& root, const Ctx& ctx = nullptr) const;

 private:
  std::chrono::milliseconds timeout_;
};

// A URL as the toolkit's resource identifier, for choosing remote files' icons.
struct WebDAVURI {
  DavURL url;
  std::string String() const { return url.String(); }
  std::string Scheme() const { return url.scheme; }
  std::string Authority() const { return url.Authority(); }
  std::string Path() const { return url.path; }
  std::string Name() const;
  std::optional<WebDAVURI> Parent() const;
  std::string Extension() const;
  std::string MimeType() const { return "application/octet-stream"; }
  std::string Fragment() const { return url.fragment; }
  std::string Query() const { return url.query; }
};

}  // namespace zorv::web
