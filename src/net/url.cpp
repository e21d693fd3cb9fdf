#include <cctype>

#include "net/proxy.hpp"

namespace zorv::net {
namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return Failf("invalid URL escape {:?}", std::string(s.substr(i, 3)));
    int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return Failf("invalid URL escape {:?}", std::string(s.substr(i, 3)));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Where the user part of "scheme://user:pass@host/..." lies: {start, end} of the text before '@',
// or npos when there is none.
std::pair<size_t, size_t> userinfoSpan(std::string_view raw) {
  size_t sep = raw.find("://");
  if (sep == std::string_view::npos) return {std::string_view::npos, 0};
  size_t start = sep + 3;
  size_t end = raw.find_first_of("/?#", start);
  std::string_view authority = raw.substr(start, end == std::string_view::npos ? raw.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {std::string_view::npos, 0};
  return {start, start + at};
}

}  // namespace

std::string RedactURL(std::string_view raw) {
  auto [start, end] = userinfoSpan(raw);
  if (start == std::string_view::npos) return std::string(raw);
  std::string_view info = raw.substr(start, end - start);
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start + colon + 1));
  out += "xxxxx";
  out += raw.substr(end);
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  auto fail = [&](std::string why) { return Failf("parse {:?}: {}", RedactURL(raw), why); };
  size_t sep = raw.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("missing protocol scheme");
  URL u;
  for (size_t i = 0; i < sep; ++i) {
    char c = raw[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail("first path segment in URL cannot contain colon");
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  size_t start = sep + 3;
  size_t end = raw.find_first_of("/?#", start);
  std::string_view authority = raw.substr(start, end == std::string_view::npos ? raw.npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    if (!validUserinfo(info)) return fail("net/url: invalid userinfo");
    size_t colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    if (!user) return fail(user.error().text());
    u.user = *user;
    u.hasUser = true;
    if (colon != std::string_view::npos) {
      auto pass = unescape(info.substr(colon + 1));
      if (!pass) return fail("net/url: invalid userinfo");
      u.password = *pass;
      u.hasPassword = true;
    }
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return fail(fmt::format("invalid port {:?} after host", std::string(rest)));
    }
    port = rest;
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) port = authority.substr(colon);
    std::string_view name = authority.substr(0, colon);
    for (char c : name) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f ||
          std::string_view("<>\"{}|\\^`'").find(c) != std::string_view::npos) {
        return fail(fmt::format("invalid character {:?} in host name", std::string(1, c)));
      }
    }
  }
  if (!port.empty()) {
    for (char c : port.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return fail(fmt::format("invalid port {:?} after host", std::string(port)));
      }
    }
  }
  u.host = std::string(authority);
  return u;
}

std::string URL::HostPort(std::string_view defaultPort) const {
  auto hp = SplitHostPort(host);
  if (hp && !hp->second.empty()) return host;
  if (hp) return JoinHostPort(hp->first, defaultPort);
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return JoinHostPort(h, defaultPort);
}

std::string URL::Redacted() const {
  std::string out = scheme + "://";
  if (hasUser) {
    out += user;
    if (hasPassword) out += ":xxxxx";
    out += "@";
  }
  out += host;
  return out;
}

}  // namespace zorv::net
