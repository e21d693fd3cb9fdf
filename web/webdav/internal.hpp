// What the handler's files share: the handler object itself and its property store.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "web/webdav/handler.hpp"
#include "web/webdav/locks.hpp"
#include "web/webdav/xml.hpp"

namespace zorv::web::dav {

// A dead property as it is written back: its value's markup and the bindings it needs.
struct DeadProp {
  std::string innerXml;
  std::map<std::string, std::string> bindings;
};

// What one request may name, and what is kept per resource: bounds on what a client can make
// the server build or hold.
inline constexpr size_t kMaxPropsPerRequest = 1000;
inline constexpr size_t kMaxDeadPropSize = 64 * 1024;  // a value's markup with its bindings
inline constexpr size_t kMaxDeadPropsPerResource = 1000;
inline constexpr size_t kMaxLockOwnerSize = 8 * 1024;
// A COPY takes at most this many levels below its source; a deeper tree is refused and nothing
// of it is left behind.
inline constexpr size_t kMaxCopyDepth = 1000;

inline size_t DeadPropSize(const XmlName& n, const DeadProp& p) {
  size_t size = n.ns.size() + n.local.size() + p.innerXml.size();
  for (auto& [pre, uri] : p.bindings) size += pre.size() + uri.size();
  return size;
}

class PropertyStore {
 public:
  std::map<XmlName, DeadProp> Get(const std::string& path);
  void Put(const std::string& path, std::map<XmlName, DeadProp> props);
  void RemoveTree(const std::string& path);
  void CopyTree(const std::string& from, const std::string& to);
  void MoveTree(const std::string& from, const std::string& to);

 private:
  std::mutex mu_;
  std::map<std::string, std::map<XmlName, DeadProp>> props_;
};

// An answer with its error, for the request logger.
struct Outcome {
  Response resp;
  std::optional<Error> err;
};

class WebDAVHandler : public Handler {
 public:
  WebDAVHandler(std::shared_ptr<FileSystem> fs, RequestLogger logger) : fs_(std::move(fs)), logger_(std::move(logger)) {}

  Response Serve(Request& req) override;
  UploadStart BeginUpload(Request& req) override;

  // Shared by the method files.
  FileSystem& fs() { return *fs_; }
  PropertyStore& props() { return props_; }
  LockSystem& locks() { return locks_; }
  void Log(const Request& req, const Outcome& o) { logger_(req, o.err ? &*o.err : nullptr); }
  static std::string ETag(const FileInfo& fi);

  // Lock and If checks for a change of the named resources (each with or without its members);
  // nullopt when the request may go on, else the answer (412 or 423).
  struct Target {
    std::string path;
    bool deep;
  };
  // The If header's lists: 412 when none holds, 400 when it does not parse.
  std::optional<Outcome> EvalIf(const Request& req);
  std::optional<Outcome> CheckWrite(const Request& req, std::vector<Target> targets);

  Outcome Propfind(Request& req);
  Outcome Proppatch(Request& req);
  Outcome LockMethod(Request& req);
  Outcome Unlock(Request& req);

 private:
  Outcome dispatch(Request& req);
  Outcome get(Request& req, bool head);
  Outcome del(Request& req);
  Outcome mkcol(Request& req);
  Outcome copyMove(Request& req, bool move);
  Outcome options(Request& req);
  Result<> copyTree(const Request& req, const std::string& from, const std::string& to, bool deep);
  Result<> copyFile(const Request& req, const std::string& from, const std::string& to);

  std::shared_ptr<FileSystem> fs_;
  RequestLogger logger_;
  PropertyStore props_;
  LockSystem locks_;
};

Outcome Fault(int status, std::string text, std::optional<Error> err = std::nullopt);
// The status a file-system error maps to.
int StatusOf(const Error& e);
std::string Href(const std::string& path, bool isDir);
std::string HttpDate(int64_t unixNs);
// <D:activelock> elements of the locks covering path.
std::string ActiveLocksXml(const std::vector<Lock>& locks);
inline constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

}  // namespace zorv::web::dav
