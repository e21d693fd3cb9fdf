// The front of the WebDAV handler: what browsers and file managers need besides plain WebDAV
// (a listing for folders, content types, the favicon, absolute Destination headers repaired),
// and the request logger that refreshes the Send tab after changes.
#pragma once

#include <memory>
#include <string>

#include "web/http.hpp"

namespace zorv::web {

class WebDAVWithDirectoryListing : public Handler {
 public:
  WebDAVWithDirectoryListing(std::unique_ptr<Handler> webdav, std::shared_ptr<FileSystem> fs)
      : webdavHandler_(std::move(webdav)), fileSystem_(std::move(fs)) {}

  Response Serve(Request& req) override;
  UploadStart BeginUpload(Request& req) override;

 private:
  Response serveFavicon(const Request& req);
  Response serveDirectoryListing(const Request& req);

  std::unique_ptr<Handler> webdavHandler_;
  std::shared_ptr<FileSystem> fileSystem_;
};

// The plain folder file system, or the resolving one for a root whose last element is "send".
std::shared_ptr<FileSystem> CreateFileSystem(const std::string& root);
// The whole handler chain for a root: file system, locks, WebDAV handler, front.
std::shared_ptr<Handler> CreateLocalHandler(const std::string& root);

// "%d B" below 1024, else "%.1f %cB" with K, M, G, T, P, E.
std::string FormatSize(int64_t size);

}  // namespace zorv::web
