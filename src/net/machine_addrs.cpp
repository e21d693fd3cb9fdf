/*
 * Answers questions about the machine's network addresses: which ones it has, whether one is
 * local, which ports refuse a connection, and what address an outside service sees. Address text
 * becomes a 16-byte form that is matched against a table of prefixes. Outgoing TCP goes through
 * dial, which tries the resolved addresses in turn under one deadline; the port scan and the HTTP
 * lookup both build on it. The lookup URL and the route target are process-wide settings, each
 * behind its own mutex.
 */
#include "net/machine_addrs.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace zorv::net {
namespace {

// A network address normalised to 16 bytes; IPv4 (and IPv4-mapped IPv6) sits in the mapped form
// so one prefix table covers both families.
struct IP {
  std::array<uint8_t, 16> b{};
  bool v4 = false;
};

std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(&ip.b[12], &a4, 4);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.b.data(), mapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

struct Block {
  IP net;
  int bits;  // over the 16-byte form
};

bool inBlock(const IP& ip, const Block& blk) {
  if (ip.v4 != blk.net.v4) return false;
  int bits = blk.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.b[i] & mask) != (blk.net.b[i] & mask)) return false;
  }
  return true;
}

// Meant for literals known to be valid: text that parseIP rejects would dereference an empty
// optional. An IPv4 prefix gains the 96 bits of the mapped header, so /8 becomes 104.
Block parseBlock(std::string_view cidr) {
  size_t slash = cidr.find('/');
  IP net = *parseIP(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  return {net, net.v4 ? bits + 96 : bits};
}

const std::vector<Block>& privateBlocks() {
  static const std::vector<Block> blocks = [] {
    std::vector<Block> out;
    for (auto c : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                   "::1/128", "fe80::/10", "fc00::/7"}) {
      out.push_back(parseBlock(c));
    }
    return out;
  }();
  return blocks;
}

bool isLocalAddr(const IP& ip) {
  static const std::vector<Block> extra = {
      parseBlock("224.0.0.0/24"),  // IPv4 link-local multicast
      parseBlock("ff02::/16"),     // IPv6 link-local multicast
  };
  for (const auto& b : privateBlocks()) if (inBlock(ip, b)) return true;
  for (const auto& b : extra) if (inBlock(ip, b)) return true;
  return false;
}

// "host:port", "[v6]:port" -> host; nullopt when the text has no port part.
std::optional<std::string_view> splitHost(std::string_view hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    // The last colon must directly follow the bracket: "[::1]:80" gives "::1", while a bare
    // "[::1]" has no port and gives nullopt.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    return hp.substr(1, close - 1);
  }
  std::string_view host = hp.substr(0, colon);
  // A second colon means unbracketed IPv6; "::1" would otherwise split into ":" and "1".
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return host;
}

std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string errnoText(int err) { return std::strerror(err); }

using Clock = std::chrono::steady_clock;

// Stops at 0 once the deadline has passed, since a negative timeout would make poll wait without
// limit.
int remainingMs(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// Non-blocking connect bounded by the deadline; returns the connected socket or the error.
Result<int> dialOne(const addrinfo* ai, Clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Failf("socket: {}", errnoText(errno));
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return Failf("connect: {}", errnoText(err));
  }
  pollfd p{fd, POLLOUT, 0};
  int r;
  // The remaining time is worked out afresh after a signal, so interruptions do not extend the
  // wait.
  do {
    r = ::poll(&p, 1, remainingMs(deadline));
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    ::close(fd);
    return Fail("i/o timeout");
  }
  // Writability marks the end of the attempt, not its success; SO_ERROR holds the outcome, 0 when
  // connected.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
    int err = r < 0 ? errno : soerr;
    ::close(fd);
    return Failf("connect: {}", errnoText(err));
  }
  return fd;
}

struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() { if (head) freeaddrinfo(head); }
};

Result<int> dial(const std::string& host, const std::string& port, Clock::duration timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  AddrList list;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list.head); rc != 0) {
    return Failf("lookup {}: {}", host, gai_strerror(rc));
  }
  // The clock starts after the lookup, so resolver time is not counted. The addresses share this
  // deadline: with 100 ms, a first address that hangs leaves no time for the second.
  auto deadline = Clock::now() + timeout;
  Error last("no addresses");
  for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    auto fd = dialOne(ai, deadline);
    if (fd) return *fd;
    last = fd.error();
    if (Clock::now() >= deadline) break;
  }
  return std::unexpected(last);
}

// A text setting taken from the environment at first use and replaceable at any time.
class Setting {
 public:
  Setting(const char* env, std::string_view fallback) : env_(env), fallback_(fallback) {}
  // A set before the first get means the environment is not consulted, and once a value is stored,
  // later changes to the variable go unnoticed. An empty variable counts as unset. A copy is
  // returned, so the caller holds no reference after the lock is released.
  std::string get() {
    std::lock_guard lock(mu_);
    if (!value_) {
      const char* v = std::getenv(env_);
      value_ = v && *v ? std::string(v) : std::string(fallback_);
    }
    return *value_;
  }
  void set(std::string v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }

 private:
  std::mutex mu_;
  const char* env_;
  // Not owned, like env_: both must outlive the setting, as string literals do.
  std::string_view fallback_;
  std::optional<std::string> value_;
};

// The window's placeholder: nothing outside is asked unless a real service is configured.
Setting publicIPService("ZORV_PUBLIC_IP_URL", "https://ip.zorv.example.org/");
Setting localIPTarget("ZORV_LOCAL_IP_TARGET", "8.8.8.8");

}  // namespace

std::string PublicIPService() { return publicIPService.get(); }
void SetPublicIPService(std::string url) { publicIPService.set(std::move(url)); }
std::string LocalIPTarget() { return localIPTarget.get(); }
void SetLocalIPTarget(std::string ipv4) { localIPTarget.set(std::move(ipv4)); }

// Asks the kernel which source address it would use towards the target. Failures are logged and
// give an empty string, which callers have to test for.
std::string LocalIP() {
  std::string target = LocalIPTarget();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  if (inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) {
    LOG_ERROR("dial udp {}:80: bad address", target);
    return "";
  }
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    LOG_ERROR("dial udp {}:80: {}", target, errnoText(errno));
    return "";
  }
  // A UDP connect only picks the route; no packet leaves the machine.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    LOG_ERROR("dial udp {}:80: {}", target, errnoText(errno));
    return "";
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    LOG_ERROR("getsockname: {}", errnoText(errno));
    return "";
  }
  return addrText(reinterpret_cast<sockaddr*>(&local));
}

Result<std::vector<std::string>> GetLocalIPs() {
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) {
    // Built before LocalIP runs, since its system calls may change errno. If LocalIP finds an
    // address, that one stands in for the list and this error is dropped.
    Error err(fmt::format("route ip+net: {}", errnoText(errno)));
    std::string ip = LocalIP();
    if (!ip.empty()) return std::vector<std::string>{ip};
    return std::unexpected(err);
  }
  std::vector<std::string> out;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    auto ip = parseIP(addrText(i->ifa_addr));
    // Real IPv6 addresses stop here; mapped ones go on and are printed in IPv4 form from their
    // last four bytes.
    if (!ip || !ip->v4) continue;
    if (ip->b[12] == 127) continue;  // loopback
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ip->b[12], buf, sizeof buf);
    out.emplace_back(buf);
  }
  ::freeifaddrs(ifs);
  return out;
}

bool IsLocalIP(std::string_view address) {
  if (address.find("127.0.0.1") != std::string_view::npos) return true;
  auto host = splitHost(address);
  if (!host) return false;
  auto ip = parseIP(*host);
  return ip && isLocalAddr(*ip);
}

// A port is listed when a connection to it fails. At most 200 consecutive numbers are tried, so
// fewer than count may come back: with first at 8000 the last one tried is 8199. A port that does
// not answer costs about 100 ms per attempt.
std::vector<int> FindOpenPorts(const std::string& host, int first, int count) {
  std::vector<int> open;
  if (count <= 0) return open;
  for (int port = first; port - first < 200 && port <= 65535; ++port) {
    if (port < 1) continue;  // never offer a port that cannot be listened on by number
    auto fd = dial(host, std::to_string(port), std::chrono::milliseconds(100));
    if (fd) {
      ::close(*fd);
    } else {
      open.push_back(port);
    }
    if (static_cast<int>(open.size()) >= count) break;
  }
  return open;
}

// A minimal HTTP/1.1 GET, enough for a lookup service that answers with a line of text.
bool IsPlaceholderService(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  std::string host(url.substr(0, url.find_first_of("/?#")));
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    host.resize(colon);
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (host.ends_with('.')) host.pop_back();
  // The added dot limits suffix matches to whole labels: "ip.zorv.example.org" matches,
  // "myexample.org" does not.
  for (std::string_view reserved : {"example.org", "example.com", "example.net", "invalid"}) {
    if (host == reserved || host.ends_with("." + std::string(reserved))) return true;
  }
  return false;
}

Result<std::string> PublicIP() {
  std::string url = PublicIPService();
  if (IsPlaceholderService(url)) {
    return Failf("public address lookup not configured (ZORV_PUBLIC_IP_URL is the placeholder {})", url);
  }
  std::string_view rest = url;
  constexpr std::string_view scheme = "http://";
  if (!rest.starts_with(scheme)) return Failf("Get \"{}\": unsupported protocol scheme", url);
  rest.remove_prefix(scheme.size());
  size_t slash = rest.find('/');
  // This and rest are views into url, which must stay unchanged while they are in use.
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string host(authority), port = "80";
  // "host:8080" splits into host and port. Without a port, 80 stays, and "[::1]" loses its
  // brackets because getaddrinfo expects the bare address.
  if (auto h = splitHost(authority)) {
    host = std::string(*h);
    port = std::string(authority.substr(authority.rfind(':') + 1));
  } else if (authority.starts_with('[') && authority.ends_with(']')) {
    host = std::string(authority.substr(1, authority.size() - 2));
  }
  if (host.empty()) return Failf("Get \"{}\": no host in request URL", url);

  auto fail = [&](const Error& e) { return FailWrap(e, "Get \"{}\"", url); };
  // The lookup is a diagnostic; a silent service must not hang the caller for long.
  const auto timeout = std::chrono::seconds(10);
  auto deadline = Clock::now() + timeout;
  auto dialed = dial(host, port, timeout);
  if (!dialed) return fail(dialed.error());
  Fd fd(*dialed);

  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: zorv\r\nAccept: */*\r\nConnection: close\r\n\r\n", path,
      std::string(authority));
  std::string_view out = request;
  while (!out.empty()) {
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return fail(Error("i/o timeout"));
    // send may take part of the request; the loop goes on with what is left. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return fail(Error(fmt::format("write: {}", errnoText(errno))));
    out.remove_prefix(static_cast<size_t>(n));
  }

  std::string resp;
  char buf[4096];
  // Compared after an append, so the buffer can pass 1 MiB by at most one read before the reply is
  // refused.
  constexpr size_t kMaxResponse = 1 << 20;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail(Error("i/o timeout"));
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(Error(fmt::format("read: {}", errnoText(errno))));
    // The request asked for Connection: close, so end of stream marks the end of the reply.
    if (n == 0) break;
    resp.append(buf, static_cast<size_t>(n));
    if (resp.size() > kMaxResponse) return fail(Error("response too large"));
  }

  size_t headEnd = resp.find("\r\n\r\n");
  if (!resp.starts_with("HTTP/") || headEnd == std::string::npos) return fail(Error("malformed HTTP response"));
  std::string head = resp.substr(0, headEnd);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view body = std::string_view(resp).substr(headEnd + 4);
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    for (;;) {
      size_t eol = body.find("\r\n");
      if (eol == std::string_view::npos) return fail(Error("malformed chunked encoding"));
      char* end = nullptr;
      std::string sizeText(body.substr(0, eol));
      // Parsing stops at the first non-hex character, so a chunk extension after ";" is ignored.
      unsigned long size = std::strtoul(sizeText.c_str(), &end, 16);
      // eol + 2 cannot exceed body.size(), so the subtraction does not wrap. A chunk cut short is
      // an error.
      if (end == sizeText.c_str() || body.size() - eol - 2 < size) return fail(Error("malformed chunked encoding"));
      if (size == 0) break;
      joined.append(body.substr(eol + 2, size));
      body.remove_prefix(eol + 2 + size);
      if (body.starts_with("\r\n")) body.remove_prefix(2);
    }
    return std::string(TrimSpace(joined));
  }
  if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
    // 17 is the length of the searched text, line break included. A body longer than announced is
    // cut; a shorter one is used as received.
    size_t len = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    if (len < body.size()) body = body.substr(0, len);
  }
  return std::string(TrimSpace(body));
}

}  // namespace zorv::net
