/*
 * Asks WebDAV servers about folders with PROPFIND and turns their XML answers into file entries. A
 * listing goes through DavDo, must come back as 207, and is then parsed against the path that was
 * asked for, so that the folder's own entry can be dropped. The parser bounds the nesting before
 * it reads any entry, and matches elements by local name because each server picks its own
 * namespace prefixes. The client holds nothing but its timeout, so calls do not depend on each
 * other. The URI methods at the end work on the URL's text alone, without asking the server.
 */
#include "web/dav_client.hpp"

#include <charconv>
#include <ctime>

#include <pugixml.hpp>

#include "base/log.hpp"
#include "web/path.hpp"

namespace zorv::web {

namespace {

constexpr std::string_view kListingBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "<D:propfind xmlns:D=\"DAV:\">\n"
    "\t<D:prop>\n"
    "\t\t<D:resourcetype/>\n"
    "\t\t<D:getcontentlength/>\n"
    "\t\t<D:getlastmodified/>\n"
    "\t\t<D:displayname/>\n"
    "\t</D:prop>\n"
    "</D:propfind>\n";

// "D:href", "d:href" and "href" all give "href".
std::string_view localName(const pugi::xml_node& n) {
  std::string_view s = n.name();
  auto c = s.find(':');
  return c == std::string_view::npos ? s : s.substr(c + 1);
}

// Looks at direct children only. A missing one gives a null node, whose own children and text are
// empty, so lookups can be chained without a check after each.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  }
  return {};
}

// Deepest element nesting a listing may have: far more than any server writes, and what an
// answer nested deeper by a hostile peer is refused at.
constexpr size_t kMaxAnswerDepth = 256;

// Visits every element below n in document order with its depth below n (1 for a child),
// without recursion; stops when visit gives false.
template <class Visit>
void forDescendants(const pugi::xml_node& n, Visit visit) {
  pugi::xml_node c = n.first_child();
  size_t depth = 1;
  while (c) {
    if (c.type() == pugi::node_element) {
      if (!visit(c, depth)) return;
      if (c.first_child()) {
        c = c.first_child();
        ++depth;
        continue;
      }
    }
    // Climbs until some node has a next sibling. Coming back to n means that all below it was
    // visited; the test has to come before the decrement and the sibling step, or the walk would
    // go on into n's own siblings.
    while (!c.next_sibling()) {
      c = c.parent();
      if (c == n) return;
      --depth;
    }
    c = c.next_sibling();
  }
}

bool hasDescendant(const pugi::xml_node& n, std::string_view name) {
  bool found = false;
  // The visitor gives false on a match, which ends the walk at the first one.
  forDescendants(n, [&](const pugi::xml_node& c, size_t) { return !(found = localName(c) == name); });
  return found;
}

Result<> checkDepth(const pugi::xml_node& root) {
  bool deep = false;
  // Depth counts from 1 at root's children and root is a level itself, so depth 255 is the 256th
  // level and passes, while 256 is refused.
  forDescendants(root, [&](const pugi::xml_node&, size_t depth) { return !(deep = depth >= kMaxAnswerDepth); });
  if (deep) return Failf("XML nested deeper than {} elements", kMaxAnswerDepth);
  return Ok();
}

// The casts matter: isspace is undefined for negative values, which a plain char holds for
// non-ASCII bytes where char is signed.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The path of an href, which some servers write as a whole URL.
std::string_view hrefPath(std::string_view href) {
  if (auto p = href.find("://"); p != std::string_view::npos) {
    auto slash = href.find('/', p + 3);
    return slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
  }
  return href;
}

// A path compared as the server means it: decoded, without the trailing slash of a folder.
std::string samePathKey(std::string_view path) {
  // A path that cannot be decoded is compared as it was written.
  auto decoded = PercentDecode(hrefPath(path));
  return CleanPath(decoded ? *decoded : std::string(path));
}

// "/dav/My%20Docs/" gives "My%20Docs", still encoded. The root gives an empty string, which is why
// WebDAVURI::Name handles "/" itself.
std::string lastElement(std::string_view href) {
  std::string_view p = hrefPath(href);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The prop of the first propstat that reports 200, else of the first one.
pugi::xml_node okProp(const pugi::xml_node& response) {
  // A server reports properties it lacks in a separate propstat, often with 404, so the first one
  // need not hold the values. With no propstat at all the result is a null node.
  pugi::xml_node first;
  for (auto ps : response.children()) {
    if (ps.type() != pugi::node_element || localName(ps) != "propstat") continue;
    if (!first) first = ps;
    if (std::string_view(child(ps, "status").text().get()).find(" 200") != std::string_view::npos) {
      return child(ps, "prop");
    }
  }
  return child(first, "prop");
}

}  // namespace

std::string_view PropfindListingBody() { return kListingBody; }

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  std::tm tm{};
  std::string text = trim(s);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  std::string_view zone = trim(end);
  if (zone.empty() || zone.size() > 5) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Result<std::vector<WebDAVFileNode>> ParseMultistatus(std::string_view xml, std::string_view requestedPath) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return Failf("{}", parsed.description());
  auto root = doc.document_element();
  if (localName(root) != "multistatus") return Failf("expected element type <multistatus> but have <{}>", root.name());
  TRY(checkDepth(root));
  std::string self = samePathKey(requestedPath);
  std::vector<WebDAVFileNode> nodes;
  bool selfSeen = false;
  for (auto resp : root.children()) {
    if (resp.type() != pugi::node_element || localName(resp) != "response") continue;
    auto href = child(resp, "href");
    auto prop = okProp(resp);
    // An entry without an href or a propstat has no path or no properties to show and is passed
    // over.
    if (!href || !child(resp, "propstat")) continue;
    WebDAVFileNode n;
    n.Path = trim(href.text().get());
    // Only the first match is dropped as the folder itself; a later entry with the same path stays
    // in the list.
    if (!selfSeen && samePathKey(n.Path) == self) {
      selfSeen = true;
      continue;
    }
    n.IsDir = hasDescendant(child(prop, "resourcetype"), "collection");
    if (auto len = child(prop, "getcontentlength")) {
      std::string t = trim(len.text().get());
      int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole text has to be a number that fits: "12a" or an overflowing value leaves the size
      // at 0.
      if (ec == std::errc() && p == t.data() + t.size()) n.Size = v;
    }
    if (auto lm = child(prop, "getlastmodified")) n.ModTime = ParseHTTPDate(lm.text().get()).value_or(n.ModTime);
    std::string name = trim(child(prop, "displayname").text().get());
    // Without a display name, the last element of the href serves, which is percent-encoded and so
    // needs the decoding below. A name that does not decode is kept as it stands.
    if (name.empty()) name = lastElement(n.Path);
    auto decoded = PercentDecode(name);
    n.Name = decoded ? *decoded : name;
    nodes.push_back(std::move(n));
  }
  return nodes;
}

Result<std::vector<WebDAVFileNode>> WebDAVClient::ListChildren(const DavURL& folder, const Ctx& ctx) const {
  DavRequest req;
  req.method = "PROPFIND";
  req.url = folder;
  // Depth 1 asks for the folder and its direct children, not for the whole tree.
  req.headers = {{"Content-Type", "application/xml; charset=utf-8"}, {"Depth", "1"}};
  req.body = std::string(kListingBody);
  req.timeout = timeout_;
  req.ctx = ctx;
  auto a = DavDo(req);
  if (!a) {
    // A request that failed after its context was done is returned as an error but not logged as
    // one.
    if (!ctx || !ctx->Done()) LOG_ERROR("[ListChildren] Failed to execute request: {}", a.error());
    return FailWrap(a.error(), "failed to execute request");
  }
  if (a->status != 207) {
    LOG_ERROR("[ListChildren] Unexpected status code: {}, body: {}", a->status, a->body);
    return Failf("unexpected status code: {}, body: {}", a->status, a->body);
  }
  auto nodes = ParseMultistatus(a->body, folder.path);
  if (!nodes) {
    LOG_ERROR("[ListChildren] Failed to decode XML: {}", nodes.error());
    return FailWrap(nodes.error(), "failed to decode XML");
  }
  return nodes;
}

Result<> WebDAVClient::CheckConnection(const DavURL& root, const Ctx& ctx) const {
  DavRequest req;
  req.method = "PROPFIND";
  req.url = root;
  // Depth 0 keeps the answer to the root itself. The body is not parsed; the status alone decides.
  req.headers = {{"Depth", "0"}};
  req.timeout = timeout_;
  req.ctx = ctx;
  auto a = DavDo(req);
  if (!a) return FailWrap(a.error(), "failed to connect to server");
  if (a->status != 207 && a->status != 200) return Failf("unexpected status code: {}", a->status);
  return Ok();
}

std::string WebDAVURI::Name() const {
  if (url.path.empty() || url.path == "/") return "/";
  return lastElement(url.path);
}

std::optional<WebDAVURI> WebDAVURI::Parent() const {
  // "/a/b/" gives "/a" and "/a" gives "/". The root would be its own parent, so it gives nullopt,
  // which ends a caller's climb.
  std::string p = url.path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  if (parent == "." || parent == url.path) return std::nullopt;
  return WebDAVURI{url.WithPath(parent)};
}

std::string WebDAVURI::Extension() const {
  // "a.tar.gz" gives "gz", ".profile" gives "profile", and a name without a dot or ending in one
  // gives an empty string.
  std::string name = Name();
  auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

}  // namespace zorv::web
