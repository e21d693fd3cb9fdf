// The handler's dispatch and the methods that change or read content: GET, HEAD, PUT, DELETE,
// MKCOL, COPY, MOVE, OPTIONS; lock checks shared by all of them.
#include <fcntl.h>
#include <openssl/rand.h>

#include <ctime>

#include "web/path.hpp"
#include "web/webdav/internal.hpp"

namespace zorv::web::dav {
namespace {

// 1 MiB: the buffer copyFile reads into, and so also the most of a file that its content check
// sees.
constexpr size_t kCopyChunk = 1 << 20;
// Upload bodies are written beside their target under a name starting with kUploadTempPrefix
// and renamed into place at the end, so a broken upload never costs the file it would have
// replaced.
constexpr std::string_view kUploadPrefix = kUploadTempPrefix;

// Two digits for each byte, high half first: 0x3F gives "3f", and 8 bytes give 16 characters.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes));
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The root already ends in a slash, so "/" and "a" give "/a" and not "//a".
std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// Parses "bytes=a-b"; nullopt when the header is not a single range this handler honours.
struct Range {
  int64_t start, length;
  bool unsatisfiable = false;
};
// With nullopt the header is ignored and the whole file is sent; unsatisfiable leads to 416. For a
// file of 100 bytes, "bytes=0-9" gives start 0 and length 10, "bytes=-30" gives 70 and 30,
// "bytes=90-200" gives 90 and 10, and "bytes=100-" is unsatisfiable.
std::optional<Range> parseRange(std::string_view h, int64_t size) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: whole body
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s, int64_t& v) {
    // Eighteen digits always fit an int64_t, so the loop below cannot overflow.
    if (s.empty() || s.size() > 18) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  int64_t s = 0, e = 0;
  if (a.empty()) {  // the last b bytes
    if (!num(b, e)) return std::nullopt;
    if (e > size) e = size;
    // No last bytes to give: a zero suffix, or an empty file.
    if (e == 0) return Range{0, 0, true};
    return Range{size - e, e};
  }
  if (!num(a, s)) return std::nullopt;
  if (b.empty()) {
    e = size - 1;
  } else if (!num(b, e) || e < s) {
    return std::nullopt;
  }
  // Must come before the end is clamped, or the length could come out as zero or less. It also
  // catches an empty file, where an open end has made e equal to -1.
  if (s >= size) return Range{0, 0, true};
  if (e >= size) e = size - 1;
  return Range{s, e - s + 1};
}

// Takes one PUT body: BeginUpload makes the sink, Write collects chunks in a temporary file, and
// Finish renames that over the target. The request is copied because the sink outlives the call
// that made it; the handler is held by a plain pointer and must outlive the sink.
class PutSink : public UploadSink {
 public:
  PutSink(WebDAVHandler* h, Request req, bool existed)
      : h_(h), req_(std::move(req)), existed_(existed),
        temp_(join(ParentName(req_.path), std::string(kUploadPrefix) + randomHex(8))) {}
  // An open file here means the upload was not finished, so its temporary file is removed. Finish
  // resets file_ first and cleans up after its own failures.
  ~PutSink() override {
    if (file_) {
      (void)file_->Close();
      (void)h_->fs().RemoveAll(temp_);
    }
  }

  Result<> Write(std::string_view chunk) override {
    if (!file_) {
      head_.append(chunk);
      // The file is opened only once three bytes are there, so that CheckContent has a start to
      // judge. Chunks "a", "b" and "cd" write nothing until the third, when open() writes "abcd".
      if (head_.size() < 3) return Ok();
      TRY(open());
      // open() has just written this chunk as part of head_; without this it would be written
      // twice.
      chunk = {};
    }
    if (!chunk.empty()) TRY(file_->Write(std::span(chunk.data(), chunk.size())));
    return Ok();
  }

  Response Finish() override {
    // A body shorter than three bytes, or an empty one, never got as far as open() in Write, so it
    // is checked and created here.
    if (!file_) {
      if (auto r = open(); !r) return Failed(r.error());
    }
    // Closed before the rename, so that a failing Close leaves the old target as it was.
    auto closed = file_->Close();
    file_.reset();
    if (!closed) {
      (void)h_->fs().RemoveAll(temp_);
      return Failed(closed.error());
    }
    // Only now does the target change. Its dead properties are kept by path and nothing here
    // touches them, so they stay with the new content.
    if (auto r = h_->fs().Rename(temp_, req_.path); !r) {
      (void)h_->fs().RemoveAll(temp_);
      return Failed(r.error());
    }
    Outcome o;
    o.resp.status = existed_ ? 204 : 201;
    if (auto fi = h_->fs().Stat(req_.path)) o.resp.Set("ETag", WebDAVHandler::ETag(*fi));
    h_->Log(req_, o);
    return o.resp;
  }

  // Answers and logs, but leaves the temporary file to Finish or the destructor. Finish ends
  // either here or in its own Log call, so an upload is logged once.
  Response Failed(const Error& err) override {
    Outcome o = Fault(StatusOf(err), err.text(), err);
    h_->Log(req_, o);
    return o.resp;
  }

 private:
  Result<> open() {
    // The check gets the target's name, not the temporary one, and runs before anything is
    // created, so refused content leaves no file. file_ is set before the first write so that the
    // destructor can clean up if that write fails.
    TRY(h_->fs().CheckContent(req_.path, head_));
    file_ = TRY(h_->fs().OpenFile(temp_, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (!head_.empty()) TRY(file_->Write(std::span(head_.data(), head_.size())));
    head_.clear();
    return Ok();
  }

  WebDAVHandler* h_;
  Request req_;
  bool existed_;
  std::string temp_;
  std::string head_;
  std::unique_ptr<File> file_;
};

}  // namespace

Outcome Fault(int status, std::string text, std::optional<Error> err) {
  Outcome o;
  o.resp = Response::Text(status, std::move(text));
  // Log tells a failure by err, so one is made from the body, less its last character, when the
  // caller gives none.
  o.err = err ? err : std::optional<Error>(Error(o.resp.body.substr(0, o.resp.body.size() - 1)));
  return o;
}

Outcome NotUtf8() { return Fault(400, "Bad Request: the name is not UTF-8"); }

// Errors not named here become 500. An existing name maps to 405, the answer MKCOL gives for one.
int StatusOf(const Error& e) {
  if (e.is(kErrNotExist)) return 404;
  if (e.is(kErrPermission)) return 403;
  if (e.is(kErrExist) || e.is(kErrIsDir)) return 405;
  if (e.is(kErrNotDir) || e.is(kErrNotEmpty)) return 409;
  if (e.is(kErrNoSpace)) return 507;
  if (e.is(kErrInvalid) || e.is(kErrNameTooLong)) return 400;
  return 500;
}

std::string Href(const std::string& path, bool isDir) {
  std::string h = PercentEncodePath(path);
  // Collections are shown with a trailing slash; the root already has its own and is not given a
  // second.
  if (isDir && h.back() != '/') h += '/';
  return h;
}

// Whole seconds in GMT, as HTTP dates have no finer part: 1500000000 ns gives "Thu, 01 Jan 1970
// 00:00:01 GMT".
std::string HttpDate(int64_t unixNs) {
  time_t t = time_t(unixNs / 1000000000);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Made from the modification time and size in hex, without reading the content: time 255 and size
// 16 give "ff10" in quotes. GET, PUT and the If check share it, so a tag from one can be used with
// the others.
std::string WebDAVHandler::ETag(const FileInfo& fi) {
  return fmt::format("\"{:x}{:x}\"", fi.modTimeNs, fi.size);
}

// Asks only whether the client showed the tokens of the locks in its way. Tokens count from every
// list, whatever its tag and whether or not it held, since EvalIf has judged the lists before. A
// negated token does not count as submitted.
std::optional<Outcome> WebDAVHandler::CheckWrite(const Request& req, std::vector<Target> targets) {
  std::set<std::string> submitted;
  if (auto h = req.Header("If"); !h.empty()) {
    auto lists = ParseIf(h);
    if (!lists) return Fault(400, "Bad If header");
    for (auto& l : *lists) {
      for (auto& c : l.conditions) {
        if (!c.isEtag && !c.negate) submitted.insert(c.value);
      }
    }
  }
  for (auto& t : targets) {
    // A deep target also meets locks held below it, since its members change too.
    auto held = t.deep ? locks_.Touching(t.path) : locks_.Covering(t.path);
    for (auto& l : held) {
      bool ok = submitted.contains(l.token);
      if (!ok && !l.exclusive) {
        // Holders of shared locks on one root do not block each other: if two clients share a lock
        // on /f, the token of either is enough for both locks.
        for (auto& o : held) ok = ok || (!o.exclusive && o.root == l.root && submitted.contains(o.token));
      }
      if (!ok) {
        Outcome o;
        o.resp.status = 423;
        o.resp.Set("Content-Type", "application/xml; charset=utf-8");
        o.resp.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:lock-token-submitted><D:href>" +
                      HtmlEscape(Href(l.root, false)) + "</D:href></D:lock-token-submitted></D:error>\n";
        o.err = Error(fmt::format("locked: {}", l.root));
        return o;
      }
    }
  }
  return std::nullopt;
}

// Lists are alternatives, and the conditions inside one must all hold. Run before any method does
// its work, by dispatch and BeginUpload.
std::optional<Outcome> WebDAVHandler::EvalIf(const Request& req) {
  // The If header's conditions hold for every method: a list that fails everywhere is 412.
  if (auto h = req.Header("If"); !h.empty()) {
    auto lists = ParseIf(h);
    if (!lists) return Fault(400, "Bad If header");
    bool any = false;
    for (auto& l : *lists) {
      const std::string& res = l.resource.empty() ? req.path : l.resource;
      bool all = true;
      for (auto& c : l.conditions) {
        bool holds;
        if (c.isEtag) {
          auto fi = fs_->Stat(res);
          holds = fi && ETag(*fi) == c.value;
        } else {
          auto lk = locks_.Find(c.value);
          // A token holds only while its lock is alive and reaches this resource; a lock on
          // another path does not count.
          holds = lk && Covers(*lk, res);
        }
        // The condition fails when the two are equal: a plain one that does not hold, or a negated
        // one that does.
        if (holds == c.negate) {
          all = false;
          break;
        }
      }
      if (all) {
        any = true;
        break;
      }
    }
    if (!any) return Fault(412, "Precondition Failed");
  }
  return std::nullopt;
}

Response WebDAVHandler::Serve(Request& req) {
  Outcome o = dispatch(req);
  Log(req, o);
  return std::move(o.resp);
}

Outcome WebDAVHandler::dispatch(Request& req) {
  // Comes first, so a failed precondition is answered before a method can change anything.
  if (auto o = EvalIf(req)) return std::move(*o);
  const std::string& m = req.method;
  if (m == "GET") return get(req, false);
  if (m == "HEAD") return get(req, true);
  if (m == "OPTIONS") return options(req);
  if (m == "DELETE") return del(req);
  if (m == "MKCOL") return mkcol(req);
  if (m == "COPY") return copyMove(req, false);
  if (m == "MOVE") return copyMove(req, true);
  if (m == "PROPFIND") return Propfind(req);
  if (m == "PROPPATCH") return Proppatch(req);
  if (m == "LOCK") return LockMethod(req);
  if (m == "UNLOCK") return Unlock(req);
  // Uploads enter through BeginUpload, which streams the body; a PUT that arrives here has no sink
  // to write to.
  if (m == "PUT") return Fault(500, "PUT without a body stream");
  Outcome o = Fault(405, "Method Not Allowed");
  o.resp.Set("Allow", "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK");
  return o;
}

Outcome WebDAVHandler::options(Request& req) {
  Outcome o;
  auto fi = fs_->Stat(req.path);
  std::string allow = "OPTIONS, LOCK";
  // Any failing Stat counts as an unmapped name, so OPTIONS itself answers with success in each
  // case.
  if (!fi) allow += ", PUT, MKCOL";
  else if (fi->isDir) allow += ", DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND";
  else allow += ", GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT";
  o.resp.Set("Allow", allow);
  o.resp.Set("DAV", "1, 2");
  o.resp.Set("MS-Author-Via", "DAV");
  return o;
}

Outcome WebDAVHandler::get(Request& req, bool head) {
  auto fi = fs_->Stat(req.path);
  if (!fi) {
    int status = StatusOf(fi.error());
    return Fault(status, status == 403 ? "Forbidden" : "Not Found", fi.error());
  }
  if (fi->isDir) return Fault(405, "Method Not Allowed");
  auto f = fs_->OpenFile(req.path, O_RDONLY, 0);
  if (!f) return Fault(StatusOf(f.error()), "Cannot open file", f.error());
  Outcome o;
  std::string etag = ETag(*fi);
  o.resp.Set("ETag", etag);
  o.resp.Set("Last-Modified", HttpDate(fi->modTimeNs));
  o.resp.Set("Accept-Ranges", "bytes");
  int64_t start = 0, length = fi->size;
  if (auto rh = req.Header("Range"); !rh.empty()) {
    auto ifRange = req.Header("If-Range");
    // A part is sent only if the client's copy is of the current version. Any other If-Range
    // value, a date included, drops the range and the whole file goes out.
    if (ifRange.empty() || ifRange == etag) {
      if (auto r = parseRange(rh, fi->size)) {
        if (r->unsatisfiable) {
          // A fresh answer, so the headers already set for the file are not sent with the 416.
          Outcome u = Fault(416, "Requested Range Not Satisfiable");
          u.resp.Set("Content-Range", fmt::format("bytes */{}", fi->size));
          return u;
        }
        start = r->start;
        length = r->length;
        o.resp.status = 206;
        o.resp.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + length - 1, fi->size));
      }
    }
  }
  // The header is compared whole, so it matches as a single tag or as "*".
  if (auto inm = req.Header("If-None-Match"); !inm.empty() && (inm == etag || inm == "*")) {
    o.resp.status = 304;
    return o;
  }
  o.resp.file = std::shared_ptr<File>(std::move(*f));
  o.resp.offset = start;
  // HEAD sends no bytes, so the length GET would have sent is given in an explicit header.
  o.resp.length = head ? 0 : length;
  if (head) o.resp.Set("Content-Length", std::to_string(length));
  return o;
}

// Makes each check that needs no content before the body is read, then gives either an answer or
// the sink that takes the body.
UploadStart WebDAVHandler::BeginUpload(Request& req) {
  auto fail = [&](Outcome o) -> UploadStart {
    Log(req, o);
    // The body has not been read, and on a kept connection its bytes would be taken for the next
    // request.
    o.resp.closeConnection = true;
    return std::move(o.resp);
  };
  if (auto o = EvalIf(req)) return fail(std::move(*o));
  if (req.path == "/") return fail(Fault(405, "Method Not Allowed"));
  // Clients may not use the names of temporary files, so they cannot overwrite an upload in
  // progress.
  if (BaseName(req.path).starts_with(kUploadPrefix)) return fail(Fault(403, "Forbidden"));
  if (!IsUtf8(req.path)) return fail(NotUtf8());
  auto fi = fs_->Stat(req.path);
  if (fi && fi->isDir) return fail(Fault(405, "Method Not Allowed"));
  auto parent = fs_->Stat(ParentName(req.path));
  if (!parent || !parent->isDir) return fail(Fault(409, "Conflict: parent collection missing"));
  std::vector<Target> targets{{req.path, false}};
  // Only a new name changes the parent's membership; replacing a file needs no token for a depth 0
  // lock on its folder.
  if (!fi) targets.push_back({ParentName(req.path), false});
  if (auto o = CheckWrite(req, targets)) return fail(std::move(*o));
  if (fi && fi->isVirtual) return fail(Fault(403, "Forbidden", PermissionDenied("write", req.path)));
  return std::make_unique<PutSink>(this, req, fi.has_value());
}

Outcome WebDAVHandler::del(Request& req) {
  if (req.path == "/") return Fault(403, "Forbidden");
  auto fi = fs_->Stat(req.path);
  if (!fi) return Fault(StatusOf(fi.error()), "Not Found", fi.error());
  // Deleting takes the whole tree and a member of the parent, so locks on both count.
  if (auto o = CheckWrite(req, {{req.path, true}, {ParentName(req.path), false}})) return std::move(*o);
  if (auto r = fs_->RemoveAll(req.path); !r) return Fault(StatusOf(r.error()), "Cannot delete", r.error());
  props_.RemoveTree(req.path);
  for (auto& l : locks_.Touching(req.path)) {
    // Touching also gives locks held on ancestors. Those must survive; only locks rooted in the
    // deleted tree end with it.
    if (IsWithin(l.root, req.path)) locks_.Remove(l.token);
  }
  Outcome o;
  o.resp.status = 204;
  return o;
}

Outcome WebDAVHandler::mkcol(Request& req) {
  if (!req.body.empty()) return Fault(415, "Unsupported Media Type");
  if (!IsUtf8(req.path)) return NotUtf8();
  if (fs_->Stat(req.path)) return Fault(405, "Method Not Allowed: already exists");
  auto parent = fs_->Stat(ParentName(req.path));
  if (!parent || !parent->isDir) return Fault(409, "Conflict: parent collection missing");
  // Both targets are needed: a depth 0 lock on the parent covers the parent but not the new name.
  if (auto o = CheckWrite(req, {{req.path, false}, {ParentName(req.path), false}})) return std::move(*o);
  if (auto r = fs_->Mkdir(req.path, 0755); !r) return Fault(StatusOf(r.error()), "Cannot create collection", r.error());
  Outcome o;
  o.resp.status = 201;
  return o;
}

namespace {
// copyTree and copyFile fail with these texts, and copyMove tests for the same constants to choose
// 503 or 403.
constexpr std::string_view kErrCopyCut = "copy cut off: the server is stopping";
constexpr std::string_view kErrTooDeep = "tree too deep to copy";
}  // namespace

// Copies a file, or a folder with its members when deep. It stops at the first error and leaves
// what it has made; copyMove removes that.
Result<> WebDAVHandler::copyTree(const Request& req, const std::string& from, const std::string& to, bool deep) {
  // Folders still to copy, walked without recursion: a tree may be deeper than any stack.
  struct Step {
    std::string src, dst;
    size_t depth;
  };
  std::vector<Step> todo{{from, to, 0}};
  while (!todo.empty()) {
    if (req.Cut()) return Fail(std::string(kErrCopyCut));
    auto step = std::move(todo.back());
    todo.pop_back();
    auto fi = TRY(fs_->Stat(step.src));
    if (!fi.isDir) {
      TRY(copyFile(req, step.src, step.dst));
      continue;
    }
    // The source is at depth 0. A folder at depth 1000 is refused, while a file at that depth was
    // already copied above.
    if (step.depth >= kMaxCopyDepth) return Fail(std::string(kErrTooDeep));
    TRY(fs_->Mkdir(step.dst, 0755));
    if (!deep) continue;
    auto dir = TRY(fs_->OpenFile(step.src, O_RDONLY, 0));
    auto entries = TRY(dir->Readdir(0));
    (void)dir->Close();
    // Pushed in reverse, so that taking from the back handles the entries in listing order.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      todo.push_back({join(step.src, it->name), join(step.dst, it->name), step.depth + 1});
    }
  }
  return Ok();
}

Result<> WebDAVHandler::copyFile(const Request& req, const std::string& from, const std::string& to) {
  auto src = TRY(fs_->OpenFile(from, O_RDONLY, 0));
  std::string buf(kCopyChunk, '\0');
  size_t n = TRY(src->Read(std::span(buf.data(), buf.size())));
  // The first chunk is read and checked against the new name before the target is opened, so
  // refused content creates no file. An empty source gives n = 0: the loop is skipped, but the
  // target is still made.
  TRY(fs_->CheckContent(to, std::string_view(buf.data(), n)));
  auto dst = TRY(fs_->OpenFile(to, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  while (n > 0) {
    // Checked for each chunk, so a stop need not wait for the rest of a large file.
    if (req.Cut()) return Fail(std::string(kErrCopyCut));
    TRY(dst->Write(std::span(buf.data(), n)));
    n = TRY(src->Read(std::span(buf.data(), buf.size())));
  }
  TRY(dst->Close());
  return Ok();
}

Outcome WebDAVHandler::copyMove(Request& req, bool move) {
  auto destHeader = req.Header("Destination");
  if (destHeader.empty()) return Fault(400, "Bad Request: no Destination");
  auto destPath = RequestPath(destHeader);
  if (!destPath) return Fault(400, "Bad Request: bad Destination");
  const std::string& src = req.path;
  const std::string& dst = *destPath;
  if (src == "/" && move) return Fault(403, "Forbidden");
  if (dst == "/" || src == dst) return Fault(403, "Forbidden: source and destination are the same");
  if (!IsUtf8(dst)) return NotUtf8();
  auto fi = fs_->Stat(src);
  if (!fi) return Fault(StatusOf(fi.error()), "Not Found", fi.error());
  // Copying /a to /a/b would put the copy inside the tree still being walked.
  if (fi->isDir && IsWithin(dst, src)) return Fault(403, "Forbidden: destination inside source");
  std::string depth(req.Header("Depth"));
  bool deep = true;
  if (fi->isDir) {
    // Only a COPY may be shallow; a folder MOVE with Depth 0 is refused. For a file the header is
    // not looked at.
    if (depth == "0" && !move) deep = false;
    else if (!depth.empty() && depth != "infinity") return Fault(400, "Bad Request: Depth");
  }
  std::string_view overwrite = req.Header("Overwrite");
  if (!overwrite.empty() && overwrite != "T" && overwrite != "F") return Fault(400, "Bad Request: Overwrite");
  auto parent = fs_->Stat(ParentName(dst));
  if (!parent || !parent->isDir) return Fault(409, "Conflict: destination parent missing");
  auto existing = fs_->Stat(dst);
  // The destination is deep because whatever is there gets replaced, and its parent gains or loses
  // a member. A MOVE also changes the source and its parent, while a COPY only reads them.
  std::vector<Target> targets{{dst, true}, {ParentName(dst), false}};
  if (move) {
    targets.push_back({src, true});
    targets.push_back({ParentName(src), false});
  }
  if (auto o = CheckWrite(req, targets)) return std::move(*o);
  // Asked before the destination is removed, so this refusal leaves it in place.
  if (!move && !props_.HasRoomForCopy(src, deep)) return Fault(507, "Insufficient Storage: no room for the properties");
  if (existing) {
    // An absent Overwrite header means T. This comes after the lock check, so a locked destination
    // answers 423 even with F.
    if (overwrite == "F") return Fault(412, "Precondition Failed: destination exists");
    // The old tree goes first, so its members are not merged with the new ones, and its properties
    // go with it so that the new resource does not inherit them.
    if (auto r = fs_->RemoveAll(dst); !r) return Fault(StatusOf(r.error()), "Cannot replace destination", r.error());
    props_.RemoveTree(dst);
  }
  if (move) {
    if (auto r = fs_->Rename(src, dst); !r) return Fault(StatusOf(r.error()), "Cannot move", r.error());
    props_.MoveTree(src, dst);
    // Locks do not move along: those rooted in the source end here, while locks on its ancestors
    // stay.
    for (auto& l : locks_.Touching(src)) {
      if (IsWithin(l.root, src)) locks_.Remove(l.token);
    }
  } else {
    if (auto r = copyTree(req, src, dst, deep); !r) {
      // A copy that could not be finished (a tree too deep, a full disk, a stop) leaves nothing
      // half-made behind.
      (void)fs_->RemoveAll(dst);
      if (r.error().is(kErrTooDeep)) {
        return Fault(403, fmt::format("Forbidden: tree deeper than {} levels", kMaxCopyDepth), r.error());
      }
      if (r.error().is(kErrCopyCut)) return Fault(503, "Service Unavailable: server stopping", r.error());
      return Fault(StatusOf(r.error()), "Cannot copy", r.error());
    }
    // A shallow copy made only the folder itself, so only that folder's own properties are copied.
    if (deep) {
      props_.CopyTree(src, dst);
    } else {
      (void)props_.Put(dst, props_.Get(src));
    }
  }
  Outcome o;
  o.resp.status = existing ? 204 : 201;
  return o;
}

}  // namespace zorv::web::dav
