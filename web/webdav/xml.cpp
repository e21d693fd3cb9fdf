/*
 * Resolves namespaces once, in Parse, and answers later queries from the table this leaves. Parse
 * runs walk over the tree: its visit step opens an element's declarations and records the element
 * under its pugixml node, and its leave step closes them again. Lookups go through find, while
 * Bindings walks a subtree again and compares recorded declaration depths. Entries hold views into
 * the loaded document, so they serve only nodes of the latest successful Parse.
 */
#include "web/webdav/xml.hpp"

#include "web/path.hpp"

namespace zorv::web::dav {
namespace {

constexpr const char* kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

std::pair<std::string_view, std::string_view> split(std::string_view qname) {
  auto c = qname.find(':');
  if (c == std::string_view::npos) return {"", qname};
  return {qname.substr(0, c), qname.substr(c + 1)};
}

pugi::xml_node firstElement(const pugi::xml_node& node) {
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) return c;
  }
  return {};
}

pugi::xml_node nextElement(const pugi::xml_node& node) {
  for (auto c = node.next_sibling(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) return c;
  }
  return {};
}

// Calls visit for every element from top down in document order, without recursion: a hostile
// body may nest as deep as its size allows. visit(node, depth) gives an error to stop, and
// leave(depth) follows each element's last descendant.
template <class Visit, class Leave>
Result<> walk(const pugi::xml_node& top, uint32_t topDepth, Visit visit, Leave leave) {
  pugi::xml_node node = top;
  uint32_t depth = topDepth;
  for (;;) {
    TRY(visit(node, depth));
    if (auto child = firstElement(node)) {
      // Checked before the descent: counting from 1, an element at depth 256 is accepted and a
      // child element of it ends the walk.
      if (depth >= kMaxXmlDepth) return Failf("XML nested deeper than {} elements", kMaxXmlDepth);
      node = child;
      ++depth;
      continue;
    }
    for (;;) {
      leave(depth);
      // Testing for top before looking for a sibling keeps the walk inside its subtree; any other
      // node has a parent to climb back to.
      if (node == top) return Ok();
      if (auto sibling = nextElement(node)) {
        node = sibling;
        break;
      }
      node = node.parent();
      --depth;
    }
  }
}

Result<> checkText(std::string_view what, std::string_view s) {
  if (!IsXmlText(s)) return Failf("{} holds what XML 1.0 cannot carry", what);
  return Ok();
}

}  // namespace

Result<> XmlDoc::Parse(std::string_view body) {
  // Old entries are keyed by nodes of the previous document, whose addresses the new one may
  // reuse.
  elements_.clear();
  attrs_.clear();
  // Whitespace-only text is kept only where it is its parent's sole child, so indentation between
  // elements leaves no nodes.
  auto r = doc_.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!r) return Failf("invalid XML: {}", r.description());
  auto root = doc_.document_element();
  if (!root) return Fail("invalid XML: no root element");

  // The bindings in scope: per prefix, the declarations from the outermost to the innermost,
  // and the prefixes each open element declared, to undo them when it closes.
  struct Binding {
    const char* ns;
    uint32_t depth;
  };
  std::unordered_map<std::string_view, std::vector<Binding>> scope;
  std::vector<std::pair<std::string_view, uint32_t>> declared;
  auto resolve = [&](std::string_view prefix) -> Result<Use> {
    if (prefix == "xml") return Use{prefix, kXmlNamespace, 0};
    if (auto it = scope.find(prefix); it != scope.end() && !it->second.empty()) {
      return Use{prefix, it->second.back().ns, it->second.back().depth};
    }
    // An unprefixed name with no default declaration is in no namespace, which is legal; depth 0
    // ranks as outside every element.
    if (prefix.empty()) return Use{prefix, "", 0};
    return Failf("unbound namespace prefix {}", prefix);
  };

  auto visit = [&](const pugi::xml_node& node, uint32_t depth) -> Result<> {
    TRY(checkText("an element name", node.name()));
    // Declarations are entered before any name is resolved, because the element's own name and
    // earlier attributes may use a prefix declared later in the same tag.
    for (auto a : node.attributes()) {
      std::string_view an = a.name();
      TRY(checkText("an attribute", an));
      TRY(checkText("an attribute", a.value()));
      std::string_view prefix;
      if (an == "xmlns") {
        prefix = "";
      } else if (an.starts_with("xmlns:")) {
        prefix = an.substr(6);
        if (std::string_view(a.value()).empty()) return Fail("namespace prefix bound to the empty name");
      } else {
        continue;
      }
      if (std::string_view(a.value()).size() > kMaxNamespaceSize) {
        return Failf("namespace name longer than {} bytes", kMaxNamespaceSize);
      }
      scope[prefix].push_back({a.value(), depth});
      declared.emplace_back(prefix, depth);
    }
    for (auto c = node.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) TRY(checkText("a text", c.value()));
    }
    auto [prefix, local] = split(node.name());
    if (local.empty()) return Fail("element without a local name");
    // The attribute range is half-open: with 3 entries already in attrs_, two prefixed attributes
    // give 3 and 5.
    Element e{TRY(resolve(prefix)), local, depth, uint32_t(attrs_.size()), 0};
    for (auto a : node.attributes()) {
      std::string_view an = a.name();
      auto [ap, al] = split(an);
      // A default namespace does not apply to unprefixed attributes, and declarations are not
      // uses.
      if (ap.empty() || ap == "xmlns") continue;
      attrs_.push_back(TRY(resolve(ap)));
    }
    e.attrEnd = uint32_t(attrs_.size());
    elements_.emplace(node.internal_object(), e);
    return Ok();
  };
  auto leave = [&](uint32_t depth) {
    // Descendants have already undone theirs, so this element's declarations are on top. After the
    // pop, an outer binding of the same prefix is in force again.
    while (!declared.empty() && declared.back().second == depth) {
      scope[declared.back().first].pop_back();
      declared.pop_back();
    }
  };
  return walk(root, 1, visit, leave);
}

const XmlDoc::Element* XmlDoc::find(const pugi::xml_node& node) const {
  if (node.type() != pugi::node_element) return nullptr;
  auto it = elements_.find(node.internal_object());
  return it == elements_.end() ? nullptr : &it->second;
}

XmlName XmlDoc::NameOf(const pugi::xml_node& node) const {
  const Element* e = find(node);
  if (!e) return {"", node.name()};
  return {e->name.ns, std::string(e->local)};
}

bool XmlDoc::Is(const pugi::xml_node& node, std::string_view local) const {
  const Element* e = find(node);
  return e && e->name.ns == kDAV && e->local == local;
}

pugi::xml_node XmlDoc::Child(const pugi::xml_node& node, std::string_view local) const {
  for (auto c : node.children()) {
    if (Is(c, local)) return c;
  }
  return {};
}

std::map<std::string, std::string> XmlDoc::Bindings(const pugi::xml_node& node) const {
  std::map<std::string, std::string> out;
  const Element* top = find(node);
  if (!top) return out;
  // For a node at depth 3, a binding from depth 3 counts as outside, because the node's own tag is
  // not part of its content; one from depth 4 does not. Outer uses of one prefix share the binding
  // in scope at the node, so keeping the first loses nothing.
  auto use = [&](const Use& u) {
    // A binding made inside the content is written with it; the predefined xml one never is.
    if (u.declDepth <= top->depth && std::string_view(u.ns) != kXmlNamespace) out.emplace(u.prefix, u.ns);
  };
  auto visit = [&](const pugi::xml_node& n, uint32_t) -> Result<> {
    if (n == node) return Ok();
    if (const Element* e = find(n)) {
      use(e->name);
      for (uint32_t i = e->attrBegin; i < e->attrEnd; ++i) use(attrs_[i]);
    }
    return Ok();
  };
  (void)walk(node, top->depth, visit, [](uint32_t) {});
  return out;
}

std::string OpenTag(const XmlName& n, std::string_view extra) {
  // The D prefix must be bound to DAV: by an enclosing element. Other names declare their
  // namespace as the default on the tag itself. Only that namespace is escaped here; extra goes in
  // verbatim.
  if (n.ns == kDAV) return "<D:" + n.local + std::string(extra) + ">";
  return "<" + n.local + " xmlns=\"" + HtmlEscape(n.ns) + "\"" + std::string(extra) + ">";
}

std::string CloseTag(const XmlName& n) {
  if (n.ns == kDAV) return "</D:" + n.local + ">";
  return "</" + n.local + ">";
}

}  // namespace zorv::web::dav
