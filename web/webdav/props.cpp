// PROPFIND and PROPPATCH: live properties from the file system, dead ones from memory.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "web/filesystem.hpp"
#include "web/mime.hpp"
#include "web/path.hpp"
#include "web/webdav/internal.hpp"

namespace zorv::web::dav {
namespace {

const std::vector<std::string> kLiveProps = {"creationdate", "displayname", "getcontentlength", "getcontenttype",
                                             "getetag", "getlastmodified", "resourcetype", "supportedlock",
                                             "lockdiscovery"};

bool isLive(const XmlName& n) {
  if (n.ns != kDAV) return false;
  for (auto& l : kLiveProps) {
    if (l == n.local) return true;
  }
  return false;
}

std::string isoDate(int64_t ns) {
  time_t t = time_t(ns / 1000000000);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string contentType(const std::string& path) {
  auto base = BaseName(path);
  auto dot = base.rfind('.');
  if (dot != std::string::npos) {
    if (auto t = TypeByExtension(base.substr(dot))) return *t;
  }
  return "application/octet-stream";
}

// The value of a live property, or nullopt when the resource has none.
std::optional<std::string> liveValue(WebDAVHandler& h, const std::string& path, const FileInfo& fi,
                                     const std::string& local) {
  if (local == "resourcetype") return fi.isDir ? "<D:collection/>" : "";
  if (local == "displayname") {
    // A name XML cannot carry (a control character, bytes that are no UTF-8) has no display
    // name: clients then name the entry by its href, which carries any bytes.
    std::string name = path == "/" ? "/" : BaseName(path);
    if (!IsXmlText(name)) return std::nullopt;
    return HtmlEscape(name);
  }
  if (local == "getlastmodified") return HttpDate(fi.modTimeNs);
  if (local == "creationdate") return isoDate(fi.modTimeNs);
  if (local == "supportedlock") {
    return "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
           "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";
  }
  if (local == "lockdiscovery") return ActiveLocksXml(h.locks().Covering(path));
  if (fi.isDir) return std::nullopt;
  if (local == "getcontentlength") return std::to_string(fi.size);
  if (local == "getcontenttype") return HtmlEscape(contentType(path));
  if (local == "getetag") return HtmlEscape(WebDAVHandler::ETag(fi));
  return std::nullopt;
}

std::string deadXml(const XmlName& n, const DeadProp& p) {
  std::string prefix = "zp";
  while (p.bindings.contains(prefix)) prefix += "x";
  std::string open, close;
  std::string decls;
  for (auto& [pre, uri] : p.bindings) {
    if (pre.empty()) {
      if (!n.ns.empty()) decls += " xmlns=\"" + HtmlEscape(uri) + "\"";
    } else {
      decls += " xmlns:" + pre + "=\"" + HtmlEscape(uri) + "\"";
    }
  }
  if (n.ns.empty()) {
    open = "<" + n.local + " xmlns=\"\"" + decls + ">";
    close = "</" + n.local + ">";
  } else {
    open = "<" + prefix + ":" + n.local + " xmlns:" + prefix + "=\"" + HtmlEscape(n.ns) + "\"" + decls + ">";
    close = "</" + prefix + ":" + n.local + ">";
  }
  return open + p.innerXml + close;
}

std::string emptyProp(const XmlName& n) {
  if (n.ns.empty()) return "<" + n.local + " xmlns=\"\"/>";
  if (n.ns == kDAV) return "<D:" + n.local + "/>";
  return "<zp:" + n.local + " xmlns:zp=\"" + HtmlEscape(n.ns) + "\"/>";
}

std::string propstat(const std::string& inner, int status) {
  static const std::map<int, std::string> texts = {{200, "OK"}, {403, "Forbidden"}, {404, "Not Found"},
                                                   {409, "Conflict"}, {424, "Failed Dependency"},
                                                   {507, "Insufficient Storage"}};
  return "<D:propstat><D:prop>" + inner + "</D:prop><D:status>HTTP/1.1 " + std::to_string(status) + " " +
         texts.at(status) + "</D:status></D:propstat>";
}

enum class Mode { AllProp, PropName, Prop };

std::string responseFor(WebDAVHandler& h, const std::string& path, const FileInfo& fi, Mode mode,
                        const std::vector<XmlName>& wanted) {
  std::string ok, missing;
  auto dead = h.props().Get(path);
  if (mode == Mode::PropName) {
    for (auto& l : kLiveProps) {
      if (liveValue(h, path, fi, l)) ok += "<D:" + l + "/>";
    }
    for (auto& [n, p] : dead) ok += emptyProp(n);
  } else if (mode == Mode::AllProp) {
    for (auto& l : kLiveProps) {
      if (auto v = liveValue(h, path, fi, l)) ok += "<D:" + l + ">" + *v + "</D:" + l + ">";
    }
    for (auto& [n, p] : dead) ok += deadXml(n, p);
  } else {
    for (auto& n : wanted) {
      std::optional<std::string> v;
      if (isLive(n)) v = liveValue(h, path, fi, n.local);
      if (v) {
        ok += "<D:" + n.local + ">" + *v + "</D:" + n.local + ">";
      } else if (auto it = dead.find(n); it != dead.end()) {
        ok += deadXml(n, it->second);
      } else {
        missing += emptyProp(n);
      }
    }
  }
  std::string r = "<D:response><D:href>" + HtmlEscape(Href(path, fi.isDir)) + "</D:href>";
  if (!ok.empty() || missing.empty()) r += propstat(ok, 200);
  if (!missing.empty()) r += propstat(missing, 404);
  return r + "</D:response>\n";
}

Outcome multistatus(std::string body) {
  Outcome o;
  o.resp.status = 207;
  o.resp.Set("Content-Type", "application/xml; charset=utf-8");
  o.resp.body = std::string(kXmlHead) + "<D:multistatus xmlns:D=\"DAV:\">\n" + body + "</D:multistatus>\n";
  return o;
}

// What all multistatus answers being made or sent hold at once past their first kSpoolAt bytes,
// in spool files or in memory: a bound in total, so that clients asking for large answers and
// reading them slowly cannot fill the temporary folder between them.
constexpr int64_t kMaxSpoolTotal = 128 << 20;
std::atomic<int64_t> spoolUsed{0};

bool takeSpool(int64_t n) {
  int64_t used = spoolUsed.load();
  do {
    if (used + n > kMaxSpoolTotal) return false;
  } while (!spoolUsed.compare_exchange_weak(used, used + n));
  return true;
}

// An answer's spool, or its bytes in memory when no spool file can be had, giving back its share
// of the bound when the answer is done with it.
class SpoolFile : public File {
 public:
  SpoolFile(std::unique_ptr<File> file, int64_t taken) : file_(std::move(file)), taken_(taken) {}
  ~SpoolFile() override { spoolUsed -= taken_; }
  Result<size_t> Read(std::span<char> buf) override {
    if (file_) return file_->Read(buf);
    size_t n = std::min(buf.size(), mem_.size() - std::min(mem_.size(), pos_));
    std::copy_n(mem_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    if (file_) return file_->ReadAt(buf, offset);
    size_t off = std::min(mem_.size(), size_t(offset));
    size_t n = std::min(buf.size(), mem_.size() - off);
    std::copy_n(mem_.data() + off, n, buf.data());
    return n;
  }
  Result<size_t> Write(std::span<const char> data) override {
    if (file_) return file_->Write(data);
    mem_.append(data.data(), data.size());
    return data.size();
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (file_) return file_->Seek(offset, whence);
    return Fail("seek on an answer held in memory");
  }
  Result<> Close() override { return file_ ? file_->Close() : Ok(); }
  Result<FileInfo> Stat() override { return file_ ? file_->Stat() : Fail("stat of an answer held in memory"); }
  Result<std::vector<FileInfo>> Readdir(int) override { return Fail("not a directory"); }
  void Took(int64_t n) { taken_ += n; }

 private:
  std::unique_ptr<File> file_;
  std::string mem_;
  size_t pos_ = 0;
  int64_t taken_;
};

// A multistatus answer made a response at a time. Past kSpoolAt bytes it goes on into a file
// without a name in the machine's temporary folder and is sent from there, so a large answer (a
// big folder, many properties asked for) never sits whole in memory. Not in the served folder:
// that is the user's, its disk may be nearly full, and a client could fill it by asking.
class MultistatusWriter {
 public:
  static constexpr size_t kSpoolAt = 1 << 20;
  MultistatusWriter() { buf_ = std::string(kXmlHead) + "<D:multistatus xmlns:D=\"DAV:\">\n"; }

  Result<> Add(const std::string& response) {
    buf_ += response;
    if (buf_.size() >= kSpoolAt) TRY(flush());
    return Ok();
  }

  Outcome Finish() {
    buf_ += "</D:multistatus>\n";
    Outcome o;
    o.resp.status = 207;
    o.resp.Set("Content-Type", "application/xml; charset=utf-8");
    if (!spool_) {
      o.resp.body = std::move(buf_);
      return o;
    }
    if (auto r = flush(); !r) return Failed(r.error());
    o.resp.file = std::move(spool_);
    o.resp.offset = 0;
    o.resp.length = length_;
    return o;
  }

  static Outcome Failed(const Error& e) {
    if (e.is(kErrNoSpace)) return Fault(507, "Insufficient Storage: the answer is too large for now", e);
    return Fault(StatusOf(e), "Cannot answer", e);
  }

 private:
  Result<> flush() {
    if (!takeSpool(int64_t(buf_.size()))) {
      return std::unexpected(Wrap(Error(std::string(kErrNoSpace)), "multistatus answers past {} MiB in all", kMaxSpoolTotal >> 20));
    }
    if (!spool_) spool_ = std::make_shared<SpoolFile>(openSpool(), 0);
    spool_->Took(int64_t(buf_.size()));
    TRY(spool_->Write(std::span<const char>(buf_.data(), buf_.size())));
    length_ += int64_t(buf_.size());
    buf_.clear();
    return Ok();
  }

  // A file without a name in the temporary folder; none (the answer stays in memory) when the
  // folder takes none.
  static std::unique_ptr<File> openSpool() {
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return NewOsFile(fd, "multistatus answer", false);
  }

  std::string buf_;
  std::shared_ptr<SpoolFile> spool_;
  int64_t length_ = 0;
};

std::string innerXmlOf(const pugi::xml_node& node) {
  struct Writer : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  } w;
  for (auto c : node.children()) c.print(w, "", pugi::format_raw | pugi::format_no_declaration);
  return w.out;
}

}  // namespace

size_t PropertyStore::sizeOf(const std::string& path, const Props& props) {
  // What a property costs beyond its bytes: its node in the maps and its strings' own parts.
  constexpr size_t kEntryCost = 128, kPropCost = 160;
  size_t size = kEntryCost + path.size();
  for (auto& [n, p] : props) size += kPropCost + DeadPropSize(n, p) + p.bindings.size() * kPropCost / 2;
  return size;
}

PropertyStore::Props PropertyStore::Get(const std::string& path) {
  std::lock_guard g(mu_);
  auto it = props_.find(path);
  return it == props_.end() ? Props{} : it->second.props;
}

void PropertyStore::setLocked(const std::string& path, Props props) {
  auto it = props_.find(path);
  if (it != props_.end()) {
    total_ -= it->second.size;
    props_.erase(it);
  }
  if (props.empty()) return;
  size_t size = sizeOf(path, props);
  total_ += size;
  props_.emplace(path, Entry{std::move(props), size});
}

bool PropertyStore::Put(const std::string& path, Props props) {
  size_t size = props.empty() ? 0 : sizeOf(path, props);
  auto fits = [&] {
    auto it = props_.find(path);
    return total_ - (it == props_.end() ? 0 : it->second.size) + size <= kMaxDeadPropsTotal;
  };
  {
    std::lock_guard g(mu_);
    if (fits()) {
      setLocked(path, std::move(props));
      return true;
    }
  }
  sweep();
  std::lock_guard g(mu_);
  if (!fits()) return false;
  setLocked(path, std::move(props));
  return true;
}

void PropertyStore::sweep() {
  std::unique_lock s(sweepMu_, std::try_to_lock);
  if (!s.owns_lock()) return;  // another request sweeps now
  auto now = std::chrono::steady_clock::now();
  if (lastSweep_ != std::chrono::steady_clock::time_point{} && now - lastSweep_ < std::chrono::seconds(1)) return;
  lastSweep_ = now;
  std::vector<std::string> paths;
  {
    std::lock_guard g(mu_);
    paths.reserve(props_.size());
    for (auto& [p, e] : props_) paths.push_back(p);
  }
  // Looked at without the store's lock, so other requests go on meanwhile; a resource made
  // again under a vanished name before the drop keeps nothing either way.
  std::vector<std::string> gone;
  for (auto& p : paths) {
    if (!exists_(p)) gone.push_back(std::move(p));
  }
  std::lock_guard g(mu_);
  for (auto& p : gone) {
    if (auto it = props_.find(p); it != props_.end()) {
      total_ -= it->second.size;
      props_.erase(it);
    }
  }
}

void PropertyStore::RemoveTree(const std::string& path) {
  std::lock_guard g(mu_);
  for (auto it = props_.begin(); it != props_.end();) {
    if (IsWithin(it->first, path)) {
      total_ -= it->second.size;
      it = props_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t PropertyStore::treeSizeLocked(const std::string& from, bool deep) {
  size_t size = 0;
  for (auto& [p, e] : props_) {
    if (deep ? IsWithin(p, from) : p == from) size += e.size;
  }
  return size;
}

bool PropertyStore::HasRoomForCopy(const std::string& from, bool deep) {
  {
    std::lock_guard g(mu_);
    size_t add = treeSizeLocked(from, deep);
    if (add == 0 || total_ + add <= kMaxDeadPropsTotal) return true;
  }
  sweep();
  std::lock_guard g(mu_);
  return total_ + treeSizeLocked(from, deep) <= kMaxDeadPropsTotal;
}

void PropertyStore::CopyTree(const std::string& from, const std::string& to) {
  std::lock_guard g(mu_);
  std::vector<std::pair<std::string, Props>> add;
  for (auto& [p, e] : props_) {
    if (IsWithin(p, from)) add.emplace_back(to + p.substr(from.size()), e.props);
  }
  // The room was looked for before the copy; what another request took meanwhile is not given
  // twice: what does not fit is left out.
  for (auto& [p, v] : add) {
    size_t size = sizeOf(p, v);
    if (total_ + size > kMaxDeadPropsTotal) continue;
    setLocked(p, std::move(v));
  }
}

void PropertyStore::MoveTree(const std::string& from, const std::string& to) {
  std::lock_guard g(mu_);
  std::vector<std::pair<std::string, Props>> moved;
  for (auto it = props_.begin(); it != props_.end();) {
    if (IsWithin(it->first, from)) {
      moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second.props));
      total_ -= it->second.size;
      it = props_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [p, v] : moved) setLocked(p, std::move(v));
}

Outcome WebDAVHandler::Propfind(Request& req) {
  std::string depth(req.Header("Depth"));
  if (depth.empty() || depth == "infinity") {
    Outcome o;
    o.resp.status = 403;
    o.resp.Set("Content-Type", "application/xml; charset=utf-8");
    o.resp.body = std::string(kXmlHead) + "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>\n";
    o.err = Error("PROPFIND with Depth infinity is not served");
    return o;
  }
  if (depth != "0" && depth != "1") return Fault(400, "Bad Request: Depth");
  Mode mode = Mode::AllProp;
  std::vector<XmlName> wanted;
  if (!req.body.empty()) {
    XmlDoc doc;
    if (auto r = doc.Parse(req.body); !r) return Fault(400, "Bad Request: " + r.error().text(), r.error());
    auto root = doc.Root();
    if (!doc.Is(root, "propfind")) return Fault(400, "Bad Request: no propfind element");
    if (auto p = doc.Child(root, "prop")) {
      mode = Mode::Prop;
      for (auto c : p.children()) {
        if (c.type() != pugi::node_element) continue;
        if (wanted.size() >= kMaxPropsPerRequest) return Fault(400, "Bad Request: too many properties named");
        wanted.push_back(doc.NameOf(c));
      }
    } else if (doc.Child(root, "propname")) {
      mode = Mode::PropName;
    } else if (!doc.Child(root, "allprop")) {
      return Fault(400, "Bad Request: empty propfind");
    }
  }
  auto fi = fs_->Stat(req.path);
  if (!fi) return Fault(StatusOf(fi.error()), "Not Found", fi.error());
  MultistatusWriter out;
  auto add = [&](const std::string& path, const FileInfo& info) { return out.Add(responseFor(*this, path, info, mode, wanted)); };
  if (auto r = add(req.path, *fi); !r) return MultistatusWriter::Failed(r.error());
  if (fi->isDir && depth == "1") {
    auto dir = fs_->OpenFile(req.path, O_RDONLY, 0);
    if (!dir) return Fault(StatusOf(dir.error()), "Cannot list", dir.error());
    auto entries = (*dir)->Readdir(0);
    if (!entries) return Fault(StatusOf(entries.error()), "Cannot list", entries.error());
    for (auto& e : *entries) {
      std::string child = req.path == "/" ? "/" + e.name : req.path + "/" + e.name;
      // A link is looked at again by name, so it shows as what it points to (or not at all).
      auto ci = e.isLink || e.isVirtual ? fs_->Stat(child) : Result<FileInfo>(e);
      if (!ci) continue;
      if (auto r = add(child, *ci); !r) return MultistatusWriter::Failed(r.error());
    }
  }
  return out.Finish();
}

Outcome WebDAVHandler::Proppatch(Request& req) {
  auto fi = fs_->Stat(req.path);
  if (!fi) return Fault(StatusOf(fi.error()), "Not Found", fi.error());
  if (auto o = CheckWrite(req, {{req.path, false}})) return std::move(*o);
  XmlDoc doc;
  if (auto r = doc.Parse(req.body); !r) return Fault(400, "Bad Request: " + r.error().text(), r.error());
  auto root = doc.Root();
  if (!doc.Is(root, "propertyupdate")) return Fault(400, "Bad Request: no propertyupdate element");
  struct Op {
    bool set;
    XmlName name;
    DeadProp value;
  };
  std::vector<Op> ops;
  for (auto action : root.children()) {
    if (action.type() != pugi::node_element) continue;
    bool set = doc.Is(action, "set");
    if (!set && !doc.Is(action, "remove")) continue;
    for (auto prop : action.children()) {
      if (!doc.Is(prop, "prop")) continue;
      for (auto p : prop.children()) {
        if (p.type() != pugi::node_element) continue;
        if (ops.size() >= kMaxPropsPerRequest) return Fault(400, "Bad Request: too many properties named");
        ops.push_back({set, doc.NameOf(p), {set ? innerXmlOf(p) : "", set ? doc.Bindings(p) : std::map<std::string, std::string>{}}});
      }
    }
  }
  bool protectedHit = false;
  if (fi->isVirtual) protectedHit = true;
  for (auto& op : ops) protectedHit = protectedHit || isLive(op.name);
  std::string ok, forbidden, failed, full;
  auto after = props_.Get(req.path);
  for (auto& op : ops) {
    if (op.set) after[op.name] = op.value;
    else after.erase(op.name);
  }
  // What is kept for a resource and in all is bounded: a value too large, one property too many,
  // or no room left in the store, is refused as storage this server will not give (and the
  // whole update with it).
  size_t countAfter = after.size();
  auto refused = [&](const Op& op) {
    return op.set && (DeadPropSize(op.name, op.value) > kMaxDeadPropSize || countAfter > kMaxDeadPropsPerResource);
  };
  bool tooMuch = std::any_of(ops.begin(), ops.end(), refused);
  if (protectedHit) {
    for (auto& op : ops) (isLive(op.name) || fi->isVirtual ? forbidden : failed) += emptyProp(op.name);
  } else if (tooMuch) {
    for (auto& op : ops) {
      (refused(op) ? full : failed) += emptyProp(op.name);
    }
  } else if (!props_.Put(req.path, std::move(after))) {
    for (auto& op : ops) (op.set ? full : failed) += emptyProp(op.name);
  } else {
    for (auto& op : ops) ok += emptyProp(op.name);
  }
  std::string body = "<D:response><D:href>" + HtmlEscape(Href(req.path, fi->isDir)) + "</D:href>";
  if (!ok.empty()) body += propstat(ok, 200);
  if (!forbidden.empty()) body += propstat(forbidden, 403);
  if (!full.empty()) body += propstat(full, 507);
  if (!failed.empty()) body += propstat(failed, 424);
  body += "</D:response>\n";
  return multistatus(std::move(body));
}

}  // namespace zorv::web::dav
