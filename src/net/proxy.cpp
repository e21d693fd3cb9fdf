#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <vector>

#include "net/proxy.hpp"

namespace zorv::net {
namespace {

std::string base64(std::string_view in) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
  }
  return out;
}

std::span<const uint8_t> bytes(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

std::string socksReplyText(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return fmt::format("unknown code: {}", code);
  }
}

// The SOCKS5 exchange on an open connection to the proxy.
Result<> socksHandshake(TcpConn& c, const URL& url, std::string_view address) {
  auto hp = TRY(SplitHostPort(address));
  auto& [host, portText] = hp;
  int port = -1;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535) {
    return Failf("invalid port {:?}", portText);
  }

  std::vector<uint8_t> greet = {5, 1, 0};
  if (url.hasUser) greet = {5, 2, 0, 2};
  TRY(c.WriteAll(bytes(greet)));
  std::array<uint8_t, 2> choice{};
  TRY(c.ReadFull(choice));
  if (choice[0] != 5) return Failf("unexpected protocol version {}", choice[0]);
  if (choice[1] == 0xff) return Fail("no acceptable authentication methods");
  if (choice[1] == 2) {
    if (url.user.empty() || url.user.size() > 255 || url.password.size() > 255) {
      return Fail("invalid username/password");
    }
    std::vector<uint8_t> auth = {1, static_cast<uint8_t>(url.user.size())};
    auth.insert(auth.end(), url.user.begin(), url.user.end());
    auth.push_back(static_cast<uint8_t>(url.password.size()));
    auth.insert(auth.end(), url.password.begin(), url.password.end());
    TRY(c.WriteAll(bytes(auth)));
    std::array<uint8_t, 2> status{};
    TRY(c.ReadFull(status));
    if (status[0] != 1 || status[1] != 0) return Fail("username/password authentication failed");
  } else if (choice[1] != 0) {
    return Failf("unsupported authentication method {}", choice[1]);
  }

  std::vector<uint8_t> req = {5, 1, 0};
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req.push_back(1);
    auto* b = reinterpret_cast<const uint8_t*>(&a4);
    req.insert(req.end(), b, b + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    req.push_back(4);
    auto* b = reinterpret_cast<const uint8_t*>(&a6);
    req.insert(req.end(), b, b + 16);
  } else {
    if (host.empty() || host.size() > 255) return Failf("host name too long: {}", host.size());
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  TRY(c.WriteAll(bytes(req)));

  std::array<uint8_t, 4> head{};
  TRY(c.ReadFull(head));
  if (head[0] != 5) return Failf("unexpected protocol version {}", head[0]);
  if (head[1] != 0) return Failf("unknown error {}", socksReplyText(head[1]));
  size_t rest = 0;
  switch (head[3]) {
    case 1: rest = 4; break;
    case 4: rest = 16; break;
    case 3: {
      std::array<uint8_t, 1> len{};
      TRY(c.ReadFull(len));
      rest = len[0];
      break;
    }
    default: return Failf("unknown address type {}", head[3]);
  }
  std::vector<uint8_t> bound(rest + 2);  // the proxy's bound address and port; not needed
  TRY(c.ReadFull(bound));
  return Ok();
}

Result<> connectHandshake(TcpConn& c, const URL& url, std::string_view address) {
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", address);
  if (url.hasUser) {
    req += "Proxy-Authorization: Basic " + base64(url.user + ":" + url.password) + "\r\n";
  }
  req += "\r\n";
  TRY(c.WriteAll(req));
  // Byte by byte, so no byte of the tunnel that follows the header is swallowed.
  std::string head;
  uint8_t ch = 0;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() > 64 * 1024) return Fail("proxy response header too long");
    TRY(c.ReadFull(std::span(&ch, 1)));
    head += static_cast<char>(ch);
  }
  std::string status = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  size_t sp = status.find(' ');
  if (status.rfind("HTTP/", 0) != 0 || sp == std::string::npos) {
    return Failf("malformed proxy response {:?}", status);
  }
  std::string code = status.substr(sp + 1, 3);
  if (code.size() != 3 || code[0] != '2') return Failf("proxy refused CONNECT: {}", status.substr(sp + 1));
  return Ok();
}

template <class Handshake>
Result<Conn> dialVia(std::string_view kind, const URL& url, std::string_view defaultPort,
                     std::string_view address, std::chrono::milliseconds timeout, Handshake handshake) {
  std::string proxyAddr = url.HostPort(defaultPort);
  auto fail = [&](const Error& e) { return FailWrap(e, "{} connect tcp {}->{}", kind, proxyAddr, address); };
  auto conn = Dial(proxyAddr, timeout);
  if (!conn) return fail(conn.error());
  if (timeout.count() > 0) (*conn)->SetDeadline(Clock::now() + timeout);
  if (auto r = handshake(**conn, url, address); !r) {
    (void)(*conn)->Close();
    return fail(r.error());
  }
  (*conn)->ClearDeadlines();
  return conn;
}

}  // namespace

Result<Conn> DialSocks5(const URL& url, std::string_view address, std::chrono::milliseconds timeout) {
  return dialVia("socks", url, "1080", address, timeout, socksHandshake);
}

Result<Conn> DialHTTPConnect(const URL& url, std::string_view address, std::chrono::milliseconds timeout) {
  return dialVia("http", url, "80", address, timeout, connectHandshake);
}

}  // namespace zorv::net
