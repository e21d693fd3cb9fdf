// LOCK and UNLOCK, and how locks are shown in answers.
#include <fcntl.h>
#include <openssl/rand.h>

#include "web/path.hpp"
#include "web/webdav/internal.hpp"

namespace zorv::web::dav {
namespace {

// Locks asked for longer (or for ever) get this long; a client refreshes what it still holds,
// and a lock a client forgot frees itself within the hour.
constexpr std::chrono::seconds kMaxTimeout{3600};

// A random UUID in the version 4 layout: the two masks fix the version and variant bits and leave
// the others random. For example b[6] = 0xAB becomes 0x4B and b[8] = 0xFF becomes 0xBF, so the
// third group starts with 4 and the fourth with 8, 9, a or b.
std::string newToken() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return fmt::format("opaquelocktoken:{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::chrono::seconds parseTimeout(std::string_view h) {
  // "Infinite, Second-4100000000": the first form that parses wins.
  while (!h.empty()) {
    auto comma = h.find(',');
    std::string_view t = h.substr(0, comma);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t == "Infinite") return kMaxTimeout;
    if (t.starts_with("Second-")) {
      t.remove_prefix(7);
      // At most ten digits keep stoll in range, so a huge number cannot make it throw.
      // Second-4100000000 passes and is cut to 3600, while Second-0 or a malformed form is skipped
      // and the next one is tried.
      if (!t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string_view::npos) {
        long long v = std::stoll(std::string(t));
        if (v > 0) return std::min(std::chrono::seconds(v), kMaxTimeout);
      }
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  return std::chrono::seconds(3600);
}

// The owner's children are lifted out of the request's document, where outer elements may have
// declared their prefixes, so the bindings are declared again on the new element. D is skipped
// because the answer's root element already binds it.
std::string ownerXml(const XmlDoc& doc, const pugi::xml_node& owner) {
  struct Writer : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  } w;
  for (auto c : owner.children()) c.print(w, "", pugi::format_raw | pugi::format_no_declaration);
  std::string decls;
  for (auto& [pre, uri] : doc.Bindings(owner)) {
    if (pre == "D") continue;
    decls += pre.empty() ? " xmlns=\"" + HtmlEscape(uri) + "\"" : " xmlns:" + pre + "=\"" + HtmlEscape(uri) + "\"";
  }
  return "<D:owner" + decls + ">" + w.out + "</D:owner>";
}

Outcome lockAnswer(const Lock& l, int status, bool withTokenHeader) {
  Outcome o;
  o.resp.status = status;
  o.resp.Set("Content-Type", "application/xml; charset=utf-8");
  if (withTokenHeader) o.resp.Set("Lock-Token", "<" + l.token + ">");
  o.resp.body = std::string(kXmlHead) + "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" + ActiveLocksXml({l}) +
                "</D:lockdiscovery></D:prop>\n";
  return o;
}

}  // namespace

std::string ActiveLocksXml(const std::vector<Lock>& locks) {
  std::string out;
  for (auto& l : locks) {
    out += "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
    out += l.exclusive ? "<D:exclusive/>" : "<D:shared/>";
    out += "</D:lockscope><D:depth>";
    out += l.infinite ? "infinity" : "0";
    // The owner goes in unescaped because ownerXml already made it markup. The timeout shown is
    // the full time granted at creation or the last refresh, not what is left of it.
    out += "</D:depth>" + l.ownerXml + "<D:timeout>Second-" + std::to_string(l.timeout.count()) +
           "</D:timeout><D:locktoken><D:href>" + HtmlEscape(l.token) + "</D:href></D:locktoken><D:lockroot><D:href>" +
           HtmlEscape(Href(l.root, false)) + "</D:href></D:lockroot></D:activelock>";
  }
  return out;
}

// An empty body refreshes a lock, any other asks for a new one. EvalIf has already run in
// dispatch, so here the If header is read only to find the lock to refresh.
Outcome WebDAVHandler::LockMethod(Request& req) {
  auto timeout = parseTimeout(req.Header("Timeout"));
  if (req.body.empty()) {
    // A refresh: the If header names the lock.
    auto lists = ParseIf(req.Header("If"));
    if (!lists) return Fault(400, "Bad Request: refresh without If header");
    for (auto& l : *lists) {
      for (auto& c : l.conditions) {
        if (c.isEtag || c.negate) continue;
        auto lk = locks_.Find(c.value);
        // The token must name a live lock that covers the tagged resource, or the request's path
        // when the list has no tag. If the lock runs out between Find and Refresh, the search goes
        // on with the next condition.
        if (lk && Covers(*lk, l.resource.empty() ? req.path : l.resource)) {
          auto r = locks_.Refresh(c.value, timeout);
          if (r) return lockAnswer(*r, 200, false);
        }
      }
    }
    // Reached when the header held but named no usable lock, as with a list that has only an
    // entity tag.
    return Fault(412, "Precondition Failed: no lock to refresh");
  }
  XmlDoc doc;
  if (auto r = doc.Parse(req.body); !r) return Fault(400, "Bad Request: " + r.error().text(), r.error());
  auto info = doc.Root();
  if (!doc.Is(info, "lockinfo")) return Fault(400, "Bad Request: no lockinfo element");
  auto scope = doc.Child(info, "lockscope");
  auto type = doc.Child(info, "locktype");
  if (!scope || !type || !doc.Child(type, "write")) return Fault(400, "Bad Request: lockinfo");
  Lock want;
  if (doc.Child(scope, "exclusive")) want.exclusive = true;
  else if (doc.Child(scope, "shared")) want.exclusive = false;
  else return Fault(400, "Bad Request: lockscope");
  if (auto owner = doc.Child(info, "owner")) {
    // Every answer that shows the lock repeats its owner: it is kept only while small.
    want.ownerXml = ownerXml(doc, owner);
    // Measured after rebuilding, so the repeated namespace declarations count towards the bound
    // too.
    if (want.ownerXml.size() > kMaxLockOwnerSize) return Fault(400, "Bad Request: lock owner too long");
  }
  std::string depth(req.Header("Depth"));
  if (depth.empty() || depth == "infinity") want.infinite = true;
  else if (depth != "0") return Fault(400, "Bad Request: Depth");
  want.root = req.path;
  want.timeout = timeout;
  want.token = newToken();
  want.client = req.remoteAddr;

  auto fi = fs_->Stat(req.path);
  bool created = false;
  if (!fi) {
    // Locking an unmapped name makes an empty resource there.
    if (!IsUtf8(req.path)) return NotUtf8();
    auto parent = fs_->Stat(ParentName(req.path));
    if (!parent || !parent->isDir) return Fault(409, "Conflict: parent collection missing");
    // A new name changes the parent's membership, so a lock on the parent needs its token here
    // even when it has depth 0.
    if (auto o = CheckWrite(req, {{ParentName(req.path), false}})) return std::move(*o);
  } else {
    // A file has no members, so a lock on it is stored and shown with depth 0.
    want.infinite = want.infinite && fi->isDir;
  }
  bool full = false;
  // The lock is taken before the file is made, so no other client can lock the name in between. If
  // making the file then fails, the lock is removed again and the client never sees its token.
  auto got = locks_.Create(want, &full);
  if (!got && full) return Fault(507, "Insufficient Storage: too many locks");
  if (!got) {
    Outcome o;
    o.resp.status = 423;
    o.resp.Set("Content-Type", "application/xml; charset=utf-8");
    o.resp.body = std::string(kXmlHead) + "<D:error xmlns:D=\"DAV:\"><D:no-conflicting-lock/></D:error>\n";
    o.err = Error("lock conflict");
    return o;
  }
  if (!fi) {
    auto f = fs_->OpenFile(req.path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!f) {
      locks_.Remove(got->token);
      return Fault(StatusOf(f.error()), "Cannot create resource", f.error());
    }
    (void)(*f)->Close();
    created = true;
  }
  return lockAnswer(*got, created ? 201 : 200, true);
}

Outcome WebDAVHandler::Unlock(Request& req) {
  std::string_view h = req.Header("Lock-Token");
  // Three characters are the least that leave a token between the brackets; "<>" is refused.
  if (h.size() < 3 || h.front() != '<' || h.back() != '>') return Fault(400, "Bad Request: Lock-Token");
  std::string token(h.substr(1, h.size() - 2));
  auto lk = locks_.Find(token);
  // The request may name any path the lock covers, not only its root. Unlocking /a/b with the
  // token of an infinite lock on /a ends the whole lock.
  if (!lk || !Covers(*lk, req.path)) {
    Outcome o;
    o.resp.status = 409;
    o.resp.Set("Content-Type", "application/xml; charset=utf-8");
    o.resp.body = std::string(kXmlHead) + "<D:error xmlns:D=\"DAV:\"><D:lock-token-matches-request-uri/></D:error>\n";
    o.err = Error("no such lock on this resource");
    return o;
  }
  locks_.Remove(token);
  Outcome o;
  o.resp.status = 204;
  return o;
}

std::unique_ptr<Handler> NewHandler(std::shared_ptr<FileSystem> fs, RequestLogger logger) {
  return std::make_unique<WebDAVHandler>(std::move(fs), std::move(logger));
}

}  // namespace zorv::web::dav
