// Namespace-aware reading of WebDAV request bodies on pugixml, and escaping for the answers.
#pragma once

#include <map>
#include <string>
#include <string_view>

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

// Parses a body; fails on malformed XML, nesting deeper than kMaxXmlDepth or a namespace misuse
// (an unbound prefix, a prefix bound to the empty name).
Result<> ParseXml(std::string_view body, pugi::xml_document& doc);
// The element's expanded name (the document was checked by ParseXml).
XmlName NameOf(const pugi::xml_node& node);
bool Is(const pugi::xml_node& node, std::string_view local);  // in the DAV: namespace
// The first child element in DAV: with that local name.
pugi::xml_node Child(const pugi::xml_node& node, std::string_view local);
// Every namespace binding in scope at node ("" for the default namespace).
std::map<std::string, std::string> Bindings(const pugi::xml_node& node);

// <name xmlns="ns">: how an expanded name is written in an answer, with its own binding.
std::string OpenTag(const XmlName& n, std::string_view extra = "");
std::string CloseTag(const XmlName& n);

}  // namespace zorv::web::dav
