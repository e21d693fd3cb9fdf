/*
 * Converts between address text, socket addresses and poll timeouts. Host text carries no brackets
 * once split, and JoinHostPort puts them back when the host contains a colon; sockaddrText,
 * localText and peerText all format through it. Deadlines are steady-clock nanoseconds in which 0
 * means none, a convention toNanos and pollTimeout must share.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

#include "net/internal.hpp"
#include "net/net.hpp"

namespace zorv::net {

// Checks only the shape: host and port may be empty, and the port need not be a number. "[::1]:80"
// has its ']' at 4 and last colon at 5, giving "::1" and "80".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Failf("address {}: {}", hp, why); };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must directly follow the ']'. "[::1]:80:1" has too many colons, while
    // "[::1]x:80" counts as missing its port.
    if (end + 1 != colon) {
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k step past the pair of brackets already accepted, so any other bracket is an error.
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

// The host must come without brackets, or an IPv6 address would get them twice.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace detail {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
    return JoinHostPort(buf, std::to_string(ntohs(in6->sin6_port)));
  }
  return {};
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// Empty when the socket has no connected peer, as getpeername then fails.
std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

int64_t toNanos(std::chrono::steady_clock::time_point t) {
  if (t == std::chrono::steady_clock::time_point{}) return 0;
  int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Keeps a real time from turning into 0, which would read as no deadline.
  return n == 0 ? 1 : n;
}

// Gives poll's convention: -1 waits without limit, 0 returns at once.
int pollTimeout(int64_t nanos) {
  if (nanos == 0) return -1;
  int64_t now = toNanos(std::chrono::steady_clock::now());
  if (nanos <= now) return 0;
  // Rounds up, so 1.2 ms left waits 2 ms; rounding down would wake the caller early and make it
  // poll with 0 until the deadline.
  int64_t ms = (nanos - now + 999'999) / 1'000'000;
  // The cap keeps the value within int; callers loop and recheck the deadline, so a shortened wait
  // only costs another poll.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

}  // namespace detail
}  // namespace zorv::net
