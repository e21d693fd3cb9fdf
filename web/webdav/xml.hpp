// Namespace-aware reading of WebDAV request bodies on pugixml, and escaping for the answers.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "base/error.hpp"

namespace zorv::web::dav {

inline constexpr std::string_view kDAV = "DAV:";

struct XmlName {
  std::string ns, local;
  auto operator<=>(const XmlName&) const = default;
};

// Deepest element nesting a request body may have.
inline constexpr size_t kMaxXmlDepth = 256;
// Longest namespace name a body may declare: every property named in it carries it again.
inline constexpr size_t kMaxNamespaceSize = 4096;

// A request body with every element's expanded name resolved in one walk of the document, from
// the bindings in scope there: no lookup searches the ancestors again, however many elements
// or attributes the body has.
class XmlDoc {
 public:
  // Fails on malformed XML, text XML 1.0 cannot carry, nesting deeper than kMaxXmlDepth or a
  // namespace misuse (an unbound prefix, a prefix bound to the empty name, a namespace name
  // longer than kMaxNamespaceSize).
  Result<> Parse(std::string_view body);
  pugi::xml_node Root() const { return doc_.document_element(); }
  XmlName NameOf(const pugi::xml_node& node) const;
  bool Is(const pugi::xml_node& node, std::string_view local) const;  // in the DAV: namespace
  // The first child element in DAV: with that local name.
  pugi::xml_node Child(const pugi::xml_node& node, std::string_view local) const;
  // The bindings that node's content uses and that are declared outside it ("" for the default
  // namespace): what its children need to mean the same when written elsewhere.
  std::map<std::string, std::string> Bindings(const pugi::xml_node& node) const;

 private:
  // A prefix as one name uses it: the namespace it stands for there, and the depth of the
  // element that declares that binding (0: not declared in the body).
  struct Use {
    std::string_view prefix;
    const char* ns;
    uint32_t declDepth;
  };
  struct Element {
    Use name;
    std::string_view local;
    uint32_t depth;
    uint32_t attrBegin, attrEnd;  // its prefixed attributes in attrs_
  };
  const Element* find(const pugi::xml_node& node) const;

  pugi::xml_document doc_;
  std::unordered_map<const void*, Element> elements_;
  std::vector<Use> attrs_;
};

// <name xmlns="ns">: how an expanded name is written in an answer, with its own binding.
std::string OpenTag(const XmlName& n, std::string_view extra = "");
std::string CloseTag(const XmlName& n);

}  // namespace zorv::web::dav
