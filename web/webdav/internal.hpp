// What the handler's files share: the handler object itself and its property store.
#pragma once

#include <chrono>
#include <functional>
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

// What one request may name, and what is kept per resource and in all: bounds on what a client
// can make the server build or hold.
inline constexpr size_t kMaxPropsPerRequest = 1000;
inline constexpr size_t kMaxDeadPropSize = 64 * 1024;  // a value's markup with its bindings
inline constexpr size_t kMaxDeadPropsPerResource = 1000;
inline constexpr size_t kMaxDeadPropsTotal = 32 << 20;  // all resources' properties, as counted below
inline constexpr size_t kMaxLockOwnerSize = 8 * 1024;
// A COPY takes at most this many levels below its source; a deeper tree is refused and nothing
// of it is left behind.
inline constexpr size_t kMaxCopyDepth = 1000;

inline size_t DeadPropSize(const XmlName& n, const DeadProp& p) {
  size_t size = n.ns.size() + n.local.size() + p.innerXml.size();
  for (auto& [pre, uri] : p.bindings) size += pre.size() + uri.size();
  return size;
}

// Dead properties by resource path, bounded in total. A resource removed outside WebDAV leaves
// its properties behind: when the bound is reached they are dropped for those whose resource no
// longer exists, so a name made again later does not inherit them either.
class PropertyStore {
 public:
  using Props = std::map<XmlName, DeadProp>;
  // Whether the resource at a path still exists.
  explicit PropertyStore(std::function<bool(const std::string&)> exists) : exists_(std::move(exists)) {}
  Props Get(const std::string& path);
  // Replaces a resource's properties; false, changing nothing, when that would pass the bound.
  bool Put(const std::string& path, Props props);
  void RemoveTree(const std::string& path);
  // What copying the resource's properties (with its members' when deep) would add; whether
  // the store has room for that.
  bool HasRoomForCopy(const std::string& from, bool deep);
  void CopyTree(const std::string& from, const std::string& to);
  void MoveTree(const std::string& from, const std::string& to);

 private:
  struct Entry {
    Props props;
    size_t size = 0;
  };
  static size_t sizeOf(const std::string& path, const Props& props);
  size_t treeSizeLocked(const std::string& from, bool deep);
  void setLocked(const std::string& path, Props props);
  // Drops the properties of resources that are gone; at most once a second, since it looks at
  // every resource that has any.
  void sweep();

  std::function<bool(const std::string&)> exists_;
  std::mutex mu_;
  std::map<std::string, Entry> props_;
  size_t total_ = 0;
  std::mutex sweepMu_;
  std::chrono::steady_clock::time_point lastSweep_{};
};

// An answer with its error, for the request logger.
struct Outcome {
  Response resp;
  std::optional<Error> err;
};

class WebDAVHandler : public Handler {
 public:
  WebDAVHandler(std::shared_ptr<FileSystem> fs, RequestLogger logger)
      : fs_(std::move(fs)), logger_(std::move(logger)), props_([fs = fs_](const std::string& path) {
          auto fi = fs->Stat(path);
          return fi || !(fi.error().is(kErrNotExist) || fi.error().is(kErrNotDir));
        }) {}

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
// The answer to a request that would make a name that is not UTF-8: no listing could show it.
Outcome NotUtf8();
// The status a file-system error maps to.
int StatusOf(const Error& e);
std::string Href(const std::string& path, bool isDir);
std::string HttpDate(int64_t unixNs);
// <D:activelock> elements of the locks covering path.
std::string ActiveLocksXml(const std::vector<Lock>& locks);
inline constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

}  // namespace zorv::web::dav
