#include "net/net.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <vector>

#include "net/proxy.hpp"

namespace zorv::net {
namespace {

using namespace std::chrono_literals;

TEST(NetSplitHostPort, Table) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"127.0.0.1:9009", "127.0.0.1", "9009", ""},
      {"relay.example:443", "relay.example", "443", ""},
      {"[::1]:80", "::1", "80", ""},
      {":9009", "", "9009", ""},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22", ""},
      {"host", "", "", "address host: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80:1", "", "", "address [::1]80:1: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

// A connected pair over loopback: client from Dial, server from Accept.
struct Pair {
  Conn client, server;
};

Pair connectedPair(const std::string& listenAt = "127.0.0.1:0") {
  auto l = Listen(listenAt);
  EXPECT_TRUE(l) << (l ? "" : l.error().text());
  auto c = Dial((*l)->Addr(), 5s);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  auto s = (*l)->Accept();
  EXPECT_TRUE(s);
  return {*c, *s};
}

std::span<const uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(NetConn, ListenOnPortZeroReportsTheRealPortAndAddressesMatch) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_GT((*l)->Port(), 0);
  EXPECT_EQ((*l)->Addr(), "127.0.0.1:" + std::to_string((*l)->Port()));
  auto c = Dial((*l)->Addr(), 5s);
  ASSERT_TRUE(c);
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ((*c)->RemoteAddr(), (*l)->Addr());
  EXPECT_EQ((*s)->RemoteAddr(), (*c)->LocalAddr());
  EXPECT_EQ((*s)->LocalAddr(), (*l)->Addr());
}

TEST(NetConn, IPv6LoopbackAddressesAreBracketed) {
  auto l = Listen("[::1]:0");
  if (!l) GTEST_SKIP() << "no IPv6 loopback: " << l.error().text();
  auto c = Dial((*l)->Addr(), 5s);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->RemoteAddr(), "[::1]:" + std::to_string((*l)->Port()));
}

TEST(NetConn, EmptyHostListensOnEveryInterface) {
  auto l = Listen(":0");
  ASSERT_TRUE(l) << l.error().text();
  auto c = Dial("127.0.0.1:" + std::to_string((*l)->Port()), 5s);
  ASSERT_TRUE(c) << c.error().text();
}

TEST(NetConn, HostNamesResolve) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto c = Dial("localhost:" + std::to_string((*l)->Port()), 5s);
  ASSERT_TRUE(c) << c.error().text();
  auto bad = Dial("no-such-host.invalid:80", 5s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().contains("dial tcp: lookup no-such-host.invalid")) << bad.error().text();
}

TEST(NetConn, DataCrossesBothWays) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client->WriteAll(text("hello")));
  std::array<uint8_t, 5> got{};
  ASSERT_TRUE(p.server->ReadFull(got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
  // Larger than any socket buffer, so the writer has to wait for the reader.
  std::vector<uint8_t> big(8 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::jthread w([&] { EXPECT_TRUE(p.server->WriteAll(big)); });
  std::vector<uint8_t> back(big.size());
  ASSERT_TRUE(p.client->ReadFull(back));
  EXPECT_EQ(back, big);
}

TEST(NetConn, EndOfStreamTexts) {
  {
    auto p = connectedPair();
    ASSERT_TRUE(p.server->Close());
    std::array<uint8_t, 4> b{};
    auto r = p.client->ReadFull(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "EOF");
  }
  {
    auto p = connectedPair();
    ASSERT_TRUE(p.server->WriteAll(text("ab")));
    ASSERT_TRUE(p.server->Close());
    std::array<uint8_t, 4> b{};
    auto r = p.client->ReadFull(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unexpected EOF");
  }
}

TEST(NetConn, PassedReadDeadlineIsAnIoTimeout) {
  auto p = connectedPair();
  p.client->SetReadDeadline(Clock::now() + 50ms);
  std::array<uint8_t, 1> b{};
  auto r = p.client->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("i/o timeout")) << r.error().text();
  EXPECT_TRUE(r.error().contains("read tcp " + p.client->LocalAddr() + "->" + p.client->RemoteAddr()));
  // A timed-out connection stays usable once the deadline is lifted.
  p.client->ClearDeadlines();
  ASSERT_TRUE(p.server->WriteAll(text("x")));
  EXPECT_TRUE(p.client->Read(b));
}

TEST(NetConn, PassedWriteDeadlineIsAnIoTimeout) {
  auto p = connectedPair();
  p.client->SetWriteDeadline(Clock::now() + 50ms);
  // Nobody reads, so the buffers fill and the writer waits until its deadline.
  std::vector<uint8_t> big(64 << 20);
  auto r = p.client->WriteAll(big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("i/o timeout")) << r.error().text();
}

TEST(NetConn, CloseWakesAReadInAnotherThreadAndIsIdempotent) {
  auto p = connectedPair();
  Result<size_t> r = 0;
  std::jthread reader([&] {
    std::array<uint8_t, 16> b{};
    r = p.client->Read(b);
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p.client->Close());
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().contains("use of closed network connection")) << r.error().text();
  EXPECT_TRUE(p.client->Close());
  auto w = p.client->WriteAll(text("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().contains("use of closed network connection"));
}

// A read that spins before it waits still takes data as it comes and still ends at its deadline,
// at a close from another thread and at the peer's end. The budget is far longer than the test:
// a spin that overlooked any of them would show as a wait of seconds.
TEST(NetConn, SpinningReadEndsLikeAWaitingOne) {
  auto p = connectedPair();
  p.client->SetSpinWait(std::chrono::seconds(20));
  std::array<uint8_t, 8> b{};
  auto readAfter = [&](auto delay, auto act) {
    std::jthread other([&] {
      std::this_thread::sleep_for(delay);
      act();
    });
    const auto started = Clock::now();
    auto r = p.client->Read(b);
    EXPECT_LT(Clock::now() - started, 10s);
    return r;
  };
  // The first read waits (nothing to go by); one that finds data at once lets the next one spin.
  ASSERT_TRUE(p.server->WriteAll(text("a")));
  ASSERT_TRUE(p.client->Read(b));
  auto data = readAfter(20ms, [&] { (void)p.server->WriteAll(text("bc")); });
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), *data), "bc");
  p.client->SetReadDeadline(Clock::now() + 50ms);
  auto timedOut = readAfter(0ms, [] {});
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().is("i/o timeout")) << timedOut.error().text();
  p.client->ClearDeadlines();
  ASSERT_TRUE(p.server->WriteAll(text("d")));
  ASSERT_TRUE(p.client->Read(b));
  auto ended = readAfter(20ms, [&] { (void)p.server->Close(); });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "EOF");

  auto q = connectedPair();
  q.client->SetSpinWait(std::chrono::seconds(20));
  ASSERT_TRUE(q.server->WriteAll(text("a")));
  ASSERT_TRUE(q.client->Read(b));
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    (void)q.client->Close();
  });
  const auto started = Clock::now();
  auto closed = q.client->Read(b);
  EXPECT_LT(Clock::now() - started, 10s);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().contains("use of closed network connection")) << closed.error().text();
}

TEST(NetConn, CancellingTheBoundContextClosesTheConnection) {
  auto p = connectedPair();
  auto ctx = Context::WithCancel(Context::Background());
  p.client->BindContext(ctx);
  Result<size_t> r = 0;
  std::jthread reader([&] {
    std::array<uint8_t, 16> b{};
    r = p.client->Read(b);
  });
  std::this_thread::sleep_for(50ms);
  ctx->Cancel();
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(p.client->Closed());
  // The peer sees the shutdown.
  std::array<uint8_t, 1> b{};
  auto e = p.server->Read(b);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "EOF");
}

TEST(NetConn, WritingToAVanishedPeerFailsWithoutSignal) {
  auto p = connectedPair();
  ASSERT_TRUE(p.server->Close());
  std::vector<uint8_t> chunk(1 << 16);
  Result<size_t> w = 0;
  // The first writes may still be accepted by the kernel; a reset follows.
  for (int i = 0; i < 100 && w; ++i) w = p.client->WriteAll(chunk);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().contains("write tcp")) << w.error().text();
}

TEST(NetDial, RefusedAndCancelled) {
  std::string addr;
  {
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->Addr();
  }
  auto r = Dial(addr, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial tcp " + addr + ": connect: connection refused");

  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto c = Dial(addr, 5s, ctx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "dial tcp " + addr + ": context canceled");

  auto bad = Dial("127.0.0.1:99999", 5s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "dial tcp: address 99999: invalid port");
}

// A listener whose accept queue is full drops new handshakes, so a dial to it hangs.
TEST(NetDial, UnansweredDialTimesOutOrEndsWithItsContext) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  std::vector<Conn> queued;
  Result<Conn> r = Fail("not run");
  for (int i = 0; i < 8; ++i) {
    r = Dial(addr, 300ms);
    if (!r) break;
    queued.push_back(*r);
  }
  ASSERT_FALSE(r) << "the accept queue never filled";
  EXPECT_EQ(r.error().text(), "dial tcp " + addr + ": i/o timeout");

  auto ctx = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  auto c = Dial(addr, 0ms, ctx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "dial tcp " + addr + ": context canceled");
  ::close(fd);
}

TEST(NetListener, CloseWakesABlockedAccept) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  Result<Conn> r = Fail("not run");
  std::jthread acceptor([&] { r = (*l)->Accept(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*l)->Close());
  acceptor.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "accept tcp " + (*l)->Addr() + ": use of closed network connection");
  EXPECT_TRUE((*l)->Close());
}

TEST(NetListener, AddressInUse) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto again = Listen((*l)->Addr());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().contains("address already in use")) << again.error().text();
}

TEST(NetURL, ParseAndRedact) {
  struct Case {
    std::string in, scheme, user, password, host, err;
  };
  const Case cases[] = {
      {"socks5://127.0.0.1:1080", "socks5", "", "", "127.0.0.1:1080", ""},
      {"SOCKS5://proxy", "socks5", "", "", "proxy", ""},
      {"http://me:p%40ss@[::1]:3128/", "http", "me", "p@ss", "[::1]:3128", ""},
      {"socks5://user:secret@host:bad", "", "", "", "",
       R"(parse "socks5://user:xxxxx@host:bad": invalid port ":bad" after host)"},
      {"socks5://user:sec ret@host:1", "", "", "", "", R"(parse "socks5://user:xxxxx@host:1": net/url: invalid userinfo)"},
      {"socks5://ho st:1", "", "", "", "", R"(parse "socks5://ho st:1": invalid character " " in host name)"},
      {"://x", "", "", "", "", R"(parse "://x": missing protocol scheme)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(u) << c.in << ": " << u.error().text();
      EXPECT_EQ(u->scheme, c.scheme);
      EXPECT_EQ(u->user, c.user);
      EXPECT_EQ(u->password, c.password);
      EXPECT_EQ(u->host, c.host);
    } else {
      ASSERT_FALSE(u) << c.in;
      EXPECT_EQ(u.error().text(), c.err);
    }
  }
  auto u = ParseURL("http://me:secret@proxy");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Redacted(), "http://me:xxxxx@proxy");
  EXPECT_EQ(u->HostPort("80"), "proxy:80");
  EXPECT_EQ(ParseURL("socks5://[::1]")->HostPort("1080"), "[::1]:1080");
}

}  // namespace
}  // namespace zorv::net
