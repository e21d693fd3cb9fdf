#include "web/webdav/xml.hpp"

#include <sstream>
#include <vector>

#include "web/path.hpp"

namespace zorv::web::dav {
namespace {

std::pair<std::string_view, std::string_view> split(std::string_view qname) {
  auto c = qname.find(':');
  if (c == std::string_view::npos) return {"", qname};
  return {qname.substr(0, c), qname.substr(c + 1)};
}

const char* lookup(pugi::xml_node node, std::string_view prefix, bool& found) {
  std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (auto n = node; n; n = n.parent()) {
    if (n.type() != pugi::node_element) continue;
    if (auto a = n.attribute(attr.c_str())) {
      found = true;
      return a.value();
    }
  }
  found = false;
  return "";
}

Result<> checkElement(const pugi::xml_node& node) {
  for (auto a : node.attributes()) {
    std::string_view an = a.name();
    if (an.starts_with("xmlns:") && std::string_view(a.value()).empty()) {
      return Fail("namespace prefix bound to the empty name");
    }
  }
  auto [prefix, local] = split(node.name());
  if (local.empty()) return Fail("element without a local name");
  if (!prefix.empty()) {
    bool found;
    lookup(node, prefix, found);
    if (!found) return Failf("unbound namespace prefix {}", prefix);
  }
  return Ok();
}

// Every element in document order, without recursion: a hostile body may nest as deep as its
// size allows, and no request body of this protocol needs more than a few levels.
Result<> check(const pugi::xml_node& root) {
  std::vector<pugi::xml_node> stack{root};
  while (!stack.empty()) {
    auto node = stack.back();
    stack.pop_back();
    TRY(checkElement(node));
    size_t depth = 1;
    for (auto p = node.parent(); p && p.type() == pugi::node_element; p = p.parent()) ++depth;
    for (auto c = node.last_child(); c; c = c.previous_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (depth >= kMaxXmlDepth) return Failf("XML nested deeper than {} elements", kMaxXmlDepth);
      stack.push_back(c);
    }
  }
  return Ok();
}

}  // namespace

Result<> ParseXml(std::string_view body, pugi::xml_document& doc) {
  auto r = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!r) return Failf("invalid XML: {}", r.description());
  auto root = doc.document_element();
  if (!root) return Fail("invalid XML: no root element");
  return check(root);
}

XmlName NameOf(const pugi::xml_node& node) {
  auto [prefix, local] = split(node.name());
  bool found;
  const char* ns = lookup(node, prefix, found);
  return {ns, std::string(local)};
}

bool Is(const pugi::xml_node& node, std::string_view local) {
  if (node.type() != pugi::node_element) return false;
  auto n = NameOf(node);
  return n.ns == kDAV && n.local == local;
}

pugi::xml_node Child(const pugi::xml_node& node, std::string_view local) {
  for (auto c : node.children()) {
    if (Is(c, local)) return c;
  }
  return {};
}

std::map<std::string, std::string> Bindings(const pugi::xml_node& node) {
  std::map<std::string, std::string> out;
  for (auto n = node; n; n = n.parent()) {
    if (n.type() != pugi::node_element) continue;
    for (auto a : n.attributes()) {
      std::string_view an = a.name();
      std::string prefix;
      if (an == "xmlns") prefix = "";
      else if (an.starts_with("xmlns:")) prefix = std::string(an.substr(6));
      else continue;
      out.emplace(prefix, a.value());  // the innermost binding wins
    }
  }
  return out;
}

std::string OpenTag(const XmlName& n, std::string_view extra) {
  if (n.ns == kDAV) return "<D:" + n.local + std::string(extra) + ">";
  return "<" + n.local + " xmlns=\"" + HtmlEscape(n.ns) + "\"" + std::string(extra) + ">";
}

std::string CloseTag(const XmlName& n) {
  if (n.ns == kDAV) return "</D:" + n.local + ">";
  return "</" + n.local + ">";
}

}  // namespace zorv::web::dav
