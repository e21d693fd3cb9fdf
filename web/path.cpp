/*
 * Turns names from requests into cleaned paths, and names into text for URLs and pages. On the way
 * in, RequestPath cuts a target to its path, decodes, roots and cleans it, and JoinRoot can put
 * such a name under a folder. On the way out, the encoders, HtmlEscape and ShownText make it fit
 * to print. The UTF-8 checks and ShownText share one strict decoder. All work is on strings: the
 * disk is not looked at, so links are not seen here.
 */
#include "web/path.hpp"

#include <vector>

namespace zorv::web {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // Kept elements form a stack: "/a/./b//../c/" pushes a and b, pops b at "..", pushes c and gives
  // "/a/c".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." that is already kept cannot be popped, so "../../a" keeps both; "a/.." empties the
      // stack and ends as ".".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string r;
  r.reserve(path.size() + 1);
  if (rooted) r.push_back('/');
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r.push_back('/');
    r.append(out[k].data(), out[k].size());
  }
  if (r.empty()) return std::string(1, '.');
  return r;
}

// Counts depth on the cleaned form, where a ".." is left only at the front of an unrooted path. So
// "a/../../b" becomes "../b" and climbs, while "/../b" becomes "/b" and does not.
Traversal DetectPathTraversal(std::string_view path) {
  std::string cleaned = CleanPath(path);
  int depth = 0;
  size_t i = 0;
  std::string_view c = cleaned;
  while (i <= c.size()) {
    size_t j = c.find('/', i);
    if (j == std::string_view::npos) j = c.size();
    std::string_view el = c.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    depth += el == ".." ? -1 : 1;
    if (depth < 0) return {true, cleaned};
  }
  return {false, cleaned};
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: "%4" at the end is malformed. Decoding is a single pass, so
      // "%2541" gives "%41" and not "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      c = static_cast<char>(h * 16 + l);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the hex index from going negative: byte 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string PercentEncodePath(std::string_view path) { return PercentEncode(path, "/"); }

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> RequestPath(std::string_view target) {
  // An absolute URL ("http://host/path") names its path.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The query is cut before decoding, so an encoded "%3F" stays part of the name. Cleaning comes
  // after decoding, so "/a/%2e%2e/b" is seen as "/a/../b" and gives "/b".
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  auto decoded = PercentDecode(target);
  if (!decoded) return std::nullopt;
  if (decoded->empty() || decoded->front() != '/') decoded->insert(decoded->begin(), '/');
  return CleanPath(*decoded);
}

std::string JoinRoot(const std::string& root, std::string_view name) {
  // The leading "/" makes CleanPath drop each ".." that would climb: root "/srv" with "../../x"
  // gives "/srv/x".
  std::string cleaned = CleanPath(std::string("/").append(name));
  if (cleaned == "/") return root;
  std::string r = root;
  if (!r.empty() && r.back() == '/') r.pop_back();
  return r + cleaned;
}

std::string BaseName(std::string_view name) {
  if (name == "/" || name.empty()) return "/";
  auto p = name.rfind('/');
  return std::string(p == std::string_view::npos ? name : name.substr(p + 1));
}

std::string ParentName(std::string_view name) {
  auto p = name.rfind('/');
  if (p == std::string_view::npos || p == 0) return "/";
  return std::string(name.substr(0, p));
}

namespace {

// The code point that starts at s[i] and its length in bytes; length 0 when the bytes there are
// no UTF-8.
std::pair<char32_t, size_t> decodeUtf8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t cp, min;
  // Each lead byte sets the length and the smallest code point that needs it. E2 82 AC starts with
  // 2 and folds in 02 and 2C, giving 0x20AC.
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
  else return {0, 0};
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum refuses overlong forms: C0 AF would decode to 0x2F, a "/" in disguise.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// Surrogates and values past 0x10FFFF are not tested here, because decodeUtf8 has refused them
// already.
bool xmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

}  // namespace

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeUtf8(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool IsXmlText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeUtf8(s, i);
    if (n == 0 || !xmlChar(cp)) return false;
    i += n;
  }
  return true;
}

std::string ShownText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeUtf8(s, i);
    // This test comes first, since a failed decode also gives code point 0. Moving on by one byte
    // lets the text resume at the next good character.
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that is no UTF-8
      ++i;
    } else if (cp < 0x20 || cp == 0x7F) {
      // The symbols all lie in the three-byte range: a line feed becomes 0x240A, written as E2 90
      // 8A.
      char32_t sym = cp == 0x7F ? 0x2421 : 0x2400 + cp;
      out += char(0xE0 | (sym >> 12));
      out += char(0x80 | ((sym >> 6) & 0x3F));
      out += char(0x80 | (sym & 0x3F));
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace zorv::web
