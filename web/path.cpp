#include "web/path.hpp"

#include <vector>

namespace zorv::web {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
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
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  auto decoded = PercentDecode(target);
  if (!decoded) return std::nullopt;
  if (decoded->empty() || decoded->front() != '/') decoded->insert(decoded->begin(), '/');
  return CleanPath(*decoded);
}

std::string JoinRoot(const std::string& root, std::string_view name) {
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

}  // namespace zorv::web
