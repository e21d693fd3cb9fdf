// Our own stub resolver (one server, UDP with a TCP retry for truncated replies) and the bounded
// system lookup.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "models/dns_message.hpp"
#include "models/models.hpp"
#include "base/fd.hpp"

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer by a macro, Clang through __has_feature; either one selects the
// thread-based localLookupIP below.
#define ZORV_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZORV_UNDER_TSAN 1
#endif
#endif

namespace zorv::models {
namespace {

using Clock = std::chrono::steady_clock;


// The zone is cut off for the test only: "fe80::1%eth0" is checked as "fe80::1", and the lookups
// then return the host unchanged, zone included.
bool isIPLiteral(std::string_view host) {
  std::string h(host.substr(0, host.find('%')));
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// The storage holds either address family; len is the size of the one in use, as connect needs it.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // "ip:port", "[ip6]:port"
};

// Resolvers are given as IP literals: "1.2.3.4", "[2001:db8::1]", either with ":port", or a bare
// IPv6 address. Port 53 when none is given.
Result<Endpoint> parseServer(std::string_view server) {
  std::string host;
  std::string port = "53";
  if (!server.empty() && server.front() == '[') {
    size_t end = server.find(']');
    if (end == std::string_view::npos) return Failf("bad DNS server address {:?}", std::string(server));
    host = server.substr(1, end - 1);
    std::string_view rest = server.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Failf("bad DNS server address {:?}", std::string(server));
      port = rest.substr(1);
    }
  } else if (size_t colon = server.find(':'); colon != std::string_view::npos &&
                                              server.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon separates host and port. "2001:db8::1" has several, so it goes whole to
    // the branch below and keeps port 53.
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  } else {
    host = server;
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 1 || p > 65535) {
    return Failf("bad DNS server address {:?}", std::string(server));
  }
  Endpoint ep;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ep.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
  // Both pointers view the same storage, and the family is set only once the text has parsed.
  // inet_pton does not resolve names, so a server given by name ends in the error below.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    ep.len = sizeof(sockaddr_in);
    ep.text = fmt::format("{}:{}", host, p);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(p));
    ep.len = sizeof(sockaddr_in6);
    ep.text = fmt::format("[{}]:{}", host, p);
  } else {
    return Failf("bad DNS server address {:?}", std::string(server));
  }
  return ep;
}

// Waits until fd is ready for events, the deadline passes ("i/o timeout") or cancelFd becomes
// readable ("operation was canceled").
Result<> waitFor(int fd, short events, Clock::time_point deadline, int cancelFd) {
  for (;;) {
    // Rounded up, so 0.3 ms left still waits 1 ms instead of counting as expired. The time is
    // worked out afresh on each pass, so interrupted polls cannot stretch the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail("i/o timeout");
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    // A negative cancelFd means the caller cannot cancel, and only the socket is polled.
    int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("poll: {}", std::strerror(errno));
    }
    // Checked first, so cancellation wins when both descriptors are ready.
    if (cancelFd >= 0 && fds[1].revents) return Fail("operation was canceled");
    // An error or hangup also sets revents and counts as ready; the caller's next socket call then
    // reports the actual failure.
    if (fds[0].revents) return Ok();
  }
}

uint16_t randomId() {
  uint16_t id = 0;
  // The clock's low bits stand in when the system yields no random bytes.
  if (getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<uint16_t>(Clock::now().time_since_epoch().count());
  return id;
}

// One query over TCP, for a reply that did not fit a datagram.
Result<DNSAnswer> exchangeTCP(const Endpoint& ep, const std::vector<uint8_t>& query, uint16_t id,
                              std::string_view host, DNSType type, Clock::time_point deadline, int cancelFd) {
  Fd fd(::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Failf("socket: {}", std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) < 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes later, signalled by the
    // socket turning writable.
    if (errno != EINPROGRESS) return Failf("dial tcp {}: {}", ep.text, std::strerror(errno));
    TRY(waitFor(fd.get(), POLLOUT, deadline, cancelFd));
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return Failf("dial tcp {}: {}", ep.text, std::strerror(err));
  }
  // DNS over TCP puts a two-byte big-endian length before each message: 300 bytes are announced as
  // 1, 44.
  std::vector<uint8_t> out = {static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
  out.insert(out.end(), query.begin(), query.end());
  for (size_t sent = 0; sent < out.size();) {
    TRY(waitFor(fd.get(), POLLOUT, deadline, cancelFd));
    // Without MSG_NOSIGNAL, a connection closed by the server would raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Failf("write tcp {}: {}", ep.text, std::strerror(errno));
    // A send may take only part of the data, so the loop resumes at the first unsent byte. EAGAIN
    // and EINTR leave sent unchanged and go back to waiting.
    if (n > 0) sent += static_cast<size_t>(n);
  }
  // Fills the whole buffer or fails, since TCP may split the length and the message at any point.
  // An empty buffer succeeds without reading.
  auto readExactly = [&](std::vector<uint8_t>& buf) -> Result<> {
    for (size_t got = 0; got < buf.size();) {
      TRY(waitFor(fd.get(), POLLIN, deadline, cancelFd));
      ssize_t n = ::recv(fd.get(), buf.data() + got, buf.size() - got, 0);
      if (n == 0) return Fail("unexpected EOF");
      if (n < 0 && errno != EAGAIN && errno != EINTR) return Failf("read tcp {}: {}", ep.text, std::strerror(errno));
      if (n > 0) got += static_cast<size_t>(n);
    }
    return Ok();
  };
  std::vector<uint8_t> len(2);
  TRY(readExactly(len));
  std::vector<uint8_t> reply(static_cast<size_t>(len[0] << 8 | len[1]));
  TRY(readExactly(reply));
  DNSAnswer answer = TRY(ParseDNSResponse(reply, id, host, type));
  if (answer.truncated) return Fail("dns: truncated reply over TCP");
  return answer;
}

// One question and its outcome. wire is kept after sending because a truncated reply makes the
// same bytes, with the same id, go out again over TCP.
struct Query {
  DNSType type = DNSType::A;
  uint16_t id = 0;
  std::vector<uint8_t> wire;
  bool done = false;
  std::optional<Error> err;
  std::vector<std::string> addresses;
};

}  // namespace

// Asks for IPv4 and IPv6 addresses together over one UDP socket, repeating a question over TCP if
// its reply was truncated. An IPv4 address is preferred when both exist. Errors after the server
// address has parsed name both host and server.
Result<std::string> remoteLookupIP(std::string_view host, std::string_view server, int cancelFd) {
  if (isIPLiteral(host)) return std::string(host);
  // One deadline covers both questions and any TCP retry, so the steps cannot add up to more than
  // the limit.
  auto deadline = Clock::now() + kLookupLimit;
  Endpoint ep = TRY(parseServer(server));
  auto fail = [&](const Error& e) { return FailWrap(e, "lookup {} on {}", host, ep.text); };

  Query queries[2];
  queries[0].type = DNSType::A;
  queries[0].id = randomId();
  queries[1].type = DNSType::AAAA;
  // Replies are matched to questions by id alone, so equal ids would mix up the two.
  do queries[1].id = randomId(); while (queries[1].id == queries[0].id);
  for (auto& q : queries) {
    auto wire = BuildDNSQuery(q.id, host, q.type);
    if (!wire) return fail(wire.error());
    q.wire = std::move(*wire);
  }

  Fd fd(::socket(ep.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(Error(fmt::format("socket: {}", std::strerror(errno))));
  // Connecting a UDP socket sends nothing; it makes the kernel drop datagrams from other addresses
  // and report ICMP errors on this socket.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) < 0) {
    return fail(Error(fmt::format("dial udp: {}", std::strerror(errno))));
  }
  for (auto& q : queries) {
    if (::send(fd.get(), q.wire.data(), q.wire.size(), 0) < 0) {
      return fail(Error(fmt::format("write udp: {}", std::strerror(errno))));
    }
  }

  // Large enough for any UDP datagram, so recv cannot cut one short.
  std::vector<uint8_t> buf(65535);
  auto& a = queries[0];
  // An IPv4 address ends the wait at once. An IPv6 address arriving first does not, because the
  // IPv4 answer would still take precedence.
  while (!(a.done && queries[1].done) && !(a.done && !a.addresses.empty())) {
    if (auto w = waitFor(fd.get(), POLLIN, deadline, cancelFd); !w) {
      for (auto& q : queries) {
        // Only unanswered questions take the error, so an IPv6 address already received is still
        // returned when the IPv4 question times out.
        if (!q.done) q.err = w.error();
      }
      break;
    }
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // A refused port shows up here (ICMP); no reply will come for either question.
      Error e(fmt::format("read udp: {}", std::strerror(errno)));
      for (auto& q : queries) {
        if (!q.done) q.err = e;
      }
      break;
    }
    std::span<const uint8_t> msg(buf.data(), static_cast<size_t>(n));
    uint16_t id = msg.size() >= 2 ? static_cast<uint16_t>(msg[0] << 8 | msg[1]) : 0;
    for (auto& q : queries) {
      // Skipping finished questions makes a duplicate reply harmless; one with an unknown id
      // matches neither and is dropped.
      if (q.done || q.id != id) continue;
      auto answer = ParseDNSResponse(msg, q.id, host, q.type);
      if (answer && answer->truncated) {
        // This blocks the loop, but a reply to the other question waits in the UDP socket's buffer
        // meanwhile.
        answer = exchangeTCP(ep, q.wire, q.id, host, q.type, deadline, cancelFd);
      }
      q.done = true;
      if (answer) {
        q.addresses = std::move(answer->addresses);
      } else {
        q.err = answer.error();
      }
    }
  }

  // The A query comes first in the array, which gives IPv4 its precedence.
  for (auto& q : queries) {
    if (!q.addresses.empty()) return q.addresses.front();
  }
  // A real failure outranks a missing name: if A says "no such host" and AAAA timed out, the
  // timeout is reported, since the host may still exist.
  for (auto& q : queries) {
    if (q.err && !q.err->is("no such host")) return fail(*q.err);
  }
  return fail(Error("no such host"));
}

namespace {

#ifndef ZORV_UNDER_TSAN
// getaddrinfo cannot be interrupted. A lookup that overstays its limit is parked here and freed
// by a later call once it has finished, so no thread or request is ever abandoned.
struct Stragglers {
  std::mutex mu;
  std::vector<gaicb*> parked;

  // Frees the result list, the name and the request. Call it only once the request has finished or
  // been cancelled, as the resolver may otherwise still write to it. The hints are static and
  // stay.
  static void release(gaicb* req) {
    if (req->ar_result) freeaddrinfo(req->ar_result);
    delete[] req->ar_name;
    delete req;
  }

  void park(gaicb* req) {
    std::lock_guard lock(mu);
    parked.push_back(req);
  }

  void sweep() {
    std::lock_guard lock(mu);
    // EAI_INPROGRESS means a helper thread still uses the request, so it stays parked for a later
    // sweep.
    std::erase_if(parked, [](gaicb* req) {
      if (gai_error(req) == EAI_INPROGRESS) return false;
      release(req);
      return true;
    });
  }
};

Stragglers& stragglers() {
  static auto* s = new Stragglers();  // never destroyed: requests may still finish during exit
  return *s;
}
#endif

}  // namespace

namespace {

// The first IPv4 or IPv6 address of a lookup's answer, as text.
std::string firstAddress(const addrinfo* list) {
  std::string found;
  // Entries of another family leave buf empty, so the search moves on to the next one.
  for (const addrinfo* ai = list; ai && found.empty(); ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    }
    found = buf;
  }
  return found;
}

// A lookup that succeeds without a usable address reads the same to callers as an unknown name.
Result<std::string> lookupOutcome(std::string_view host, int rc, const std::string& found) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) return Failf("lookup {}: no such host", host);
  if (rc != 0) return Failf("lookup {}: {}", host, gai_strerror(rc));
  if (found.empty()) return Failf("lookup {}: no such host", host);
  return found;
}

}  // namespace

#ifdef ZORV_UNDER_TSAN
// ThreadSanitizer cannot follow the helper threads that getaddrinfo_a starts inside glibc: they
// run without its thread state and crash in its allocator. Under it the plain lookup runs on a
// thread of ours instead, left to finish on its own when the bound passes.
Result<std::string> localLookupIP(std::string_view host) {
  if (isIPLiteral(host)) return std::string(host);
  // Shared by the caller and the detached thread, so whichever finishes last frees it. The thread
  // also takes its own copy of the name, as the view may not outlive the call.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::string found;
  };
  auto l = std::make_shared<Lookup>();
  std::thread([l, name = std::string(host)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type stops getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    std::string found = rc == 0 ? firstAddress(res) : std::string();
    if (res) freeaddrinfo(res);
    // Locked only after the blocking lookup. Held during it, the mutex would keep wait_for from
    // returning at the limit.
    std::lock_guard lock(l->mu);
    l->rc = rc;
    l->found = std::move(found);
    l->done = true;
    l->cv.notify_all();
  }).detach();
  std::unique_lock lock(l->mu);
  // The predicate covers a lookup that finished before the wait began, as well as spurious
  // wakeups.
  if (!l->cv.wait_for(lock, kLookupLimit, [&] { return l->done; })) return Failf("lookup {}: i/o timeout", host);
  return lookupOutcome(host, l->rc, l->found);
}
#else
// Queues the lookup with glibc's asynchronous resolver and waits up to the limit. Every path then
// either releases the request or parks it for a later call to sweep.
Result<std::string> localLookupIP(std::string_view host) {
  if (isIPLiteral(host)) return std::string(host);
  stragglers().sweep();

  // On the heap, with its own copy of the name, because a parked request outlives this call.
  auto* req = new gaicb{};
  char* name = new char[host.size() + 1];
  std::memcpy(name, host.data(), host.size());
  name[host.size()] = '\0';
  req->ar_name = name;
  // Static for the same reason: the resolver may read the hints after this function has returned.
  static const addrinfo hints = [] {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    return h;
  }();
  req->ar_request = &hints;
  gaicb* list[1] = {req};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    Stragglers::release(req);
    return Failf("lookup {}: {}", host, gai_strerror(rc));
  }

  auto deadline = Clock::now() + kLookupLimit;
  const gaicb* wait[1] = {req};
  // gai_suspend can return early, for instance on a signal, so the state and the time left are
  // checked again each round.
  while (gai_error(req) == EAI_INPROGRESS) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // 2.5 seconds left become 2 seconds and 500000000 nanoseconds.
    timespec limit{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    gai_suspend(wait, 1, &limit);
  }
  int rc = gai_error(req);
  if (rc == EAI_INPROGRESS) {
    // EAI_CANCELED means the request was withdrawn before it ran and can be freed now. Otherwise a
    // helper thread may still be using it, so it is parked. One that finished in this instant is
    // parked too and freed by the next sweep.
    if (gai_cancel(req) != EAI_CANCELED) {
      stragglers().park(req);
      return Failf("lookup {}: i/o timeout", host);
    }
    Stragglers::release(req);
    return Failf("lookup {}: i/o timeout", host);
  }
  // The address is copied out as text first, because release frees the list it comes from.
  std::string found = rc == 0 ? firstAddress(req->ar_result) : std::string();
  Stragglers::release(req);
  return lookupOutcome(host, rc, found);
}
#endif

}  // namespace zorv::models
