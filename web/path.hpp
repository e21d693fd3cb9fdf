// Paths as the web services see them: slash-separated, rooted at the served folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv::web {

// Lexical cleaning with '/' separators: repeated slashes become one, "." goes, ".." removes the
// element before it (dropped right after a leading "/"), no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view path);

struct Traversal {
  bool climbs;
  std::string cleaned;
};
// Whether the path climbs above the root, and its cleaned form.
Traversal DetectPathTraversal(std::string_view path);

// Percent-decoding of a URL path; nullopt for a malformed escape or a decoded NUL byte.
std::optional<std::string> PercentDecode(std::string_view s);
// Percent-encodes all but the unreserved characters (letters, digits, "-._~") and those in keep.
std::string PercentEncode(std::string_view s, std::string_view keep);
// Percent-encodes a path element by element, keeping "/".
std::string PercentEncodePath(std::string_view path);
// Escapes &, <, >, " and ' for HTML and XML text and attributes.
std::string HtmlEscape(std::string_view s);

// Whether the bytes are UTF-8 (shortest forms, no surrogates, nothing past U+10FFFF).
bool IsUtf8(std::string_view s);
// Whether XML 1.0 can carry the text as it is: UTF-8 of characters the language allows (no
// control characters but tab, line feed and carriage return; no U+FFFE or U+FFFF). Escaping
// does not help the others: XML 1.0 refuses them as character references too.
bool IsXmlText(std::string_view s);
// The text for a page: what is not UTF-8 becomes U+FFFD, and each control character its
// visible symbol (U+2400 and on), so the name can be read and the page stays valid.
std::string ShownText(std::string_view s);

// The path part of a request target (query cut; a "#" is part of the name, since no client
// sends a fragment), decoded, rooted and cleaned, or nullopt when it cannot name anything.
std::optional<std::string> RequestPath(std::string_view target);

// The path of a request target as received: everything before the query, not decoded.
inline std::string_view TargetPathPart(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// Joins a cleaned rooted name ("/a/b") to a folder on disk; the name never climbs out of it.
std::string JoinRoot(const std::string& root, std::string_view name);
// Last element of a cleaned rooted name; "/" for the root.
std::string BaseName(std::string_view name);
// Parent of a cleaned rooted name; "/" for a top-level name and for the root.
std::string ParentName(std::string_view name);

}  // namespace zorv::web
