#include "net/machine_addrs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace zorv;

namespace {

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(NetIsLocalIP, Table) {
  struct Case {
    std::string addr;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},
      {"relay.example:9009 via 127.0.0.1", true},
      {"127.0.0.2:9009", true},
      {"[::1]:9009", true},
      {"10.1.2.3:9009", true},
      {"172.16.0.1:80", true},
      {"172.31.255.255:80", true},
      {"172.32.0.1:80", false},
      {"192.168.1.10:9009", true},
      {"169.254.3.4:1", true},
      {"[fe80::1]:9009", true},
      {"[fd12:3456::1]:9009", true},
      {"[::ffff:10.0.0.1]:9009", true},
      {"224.0.0.251:5353", true},
      {"[ff02::1]:5353", true},
      {"203.0.113.5:9009", false},
      {"[2001:db8::1]:9009", false},
      {"relay.example:9009", false},
      {"not an address", false},
      {"10.1.2.3", false},  // no port: no host part
      {"::1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::IsLocalIP(c.addr), c.want) << c.addr;
}

TEST(NetFindOpenPorts, SkipsTakenPorts) {
  // Find five consecutive bindable ports, keep the first three taken.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int probe = listenOn(0);
    ASSERT_GE(probe, 0);
    int base = boundPort(probe);
    ::close(probe);
    if (base > 65530) continue;
    int fds[5];
    bool ok = true;
    for (int i = 0; i < 5; ++i) {
      fds[i] = listenOn(base + i);
      ok = ok && fds[i] >= 0;
    }
    ::close(fds[3]);
    ::close(fds[4]);
    if (ok) {
      auto ports = net::FindOpenPorts("127.0.0.1", base, 2);
      for (int i = 0; i < 3; ++i) ::close(fds[i]);
      EXPECT_EQ(ports, (std::vector<int>{base + 3, base + 4}));
      return;
    }
    for (int i = 0; i < 3; ++i) if (fds[i] >= 0) ::close(fds[i]);
  }
  FAIL() << "no run of five free ports";
}

namespace {

// Serves one canned HTTP response on loopback and records the request it got.
struct OneShotHTTP {
  int fd = listenOn(0);
  std::string request;
  std::jthread th;
  explicit OneShotHTTP(std::string response) {
    th = std::jthread([this, response] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      (void)!::write(c, response.data(), response.size());
      ::close(c);
    });
  }
  ~OneShotHTTP() {
    ::shutdown(fd, SHUT_RDWR);
    if (th.joinable()) th.join();
    ::close(fd);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/ip", boundPort(fd)); }
};

}  // namespace

TEST(NetPublicIP, BodyTrimmedWhateverTheStatus) {
  struct Case {
    std::string response, want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n 203.0.113.7\n", "203.0.113.7"},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n\r\nbusy\n", "busy"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n198.\r\n8\r\n51.100.9\r\n0\r\n\r\n",
       "198.51.100.9"},
  };
  std::string saved = net::PublicIPService();
  for (const auto& c : cases) {
    OneShotHTTP server(c.response);
    net::SetPublicIPService(server.url());
    auto ip = net::PublicIP();
    ASSERT_TRUE(ip) << ip.error().text();
    EXPECT_EQ(*ip, c.want);
    server.th.join();
    EXPECT_TRUE(server.request.starts_with("GET /ip HTTP/1.1\r\n")) << server.request;
  }
  // Nothing listening: the request failure is the error.
  int probe = listenOn(0);
  int port = boundPort(probe);
  ::close(probe);
  net::SetPublicIPService(fmt::format("http://127.0.0.1:{}/", port));
  EXPECT_FALSE(net::PublicIP());
  net::SetPublicIPService(saved);
}

TEST(NetPublicIP, PlaceholderIsNeverAsked) {
  struct Case {
    std::string url;
    bool placeholder;
  } cases[] = {
      {"https://ip.zorv.example.org/", true}, {"http://EXAMPLE.com:8080/ip", true}, {"http://lookup.invalid./", true},
      {"http://127.0.0.1:9/ip", false},       {"http://example.org.evil.net/", false}, {"http://myexample.org/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::IsPlaceholderService(c.url), c.placeholder) << c.url;
  if (!std::getenv("ZORV_PUBLIC_IP_URL")) {
    EXPECT_TRUE(net::IsPlaceholderService(net::PublicIPService()));
  }
  std::string saved = net::PublicIPService();
  net::SetPublicIPService("http://ip.zorv.example.org/");
  auto ip = net::PublicIP();
  ASSERT_FALSE(ip);
  EXPECT_NE(ip.error().text().find("not configured"), std::string::npos) << ip.error().text();
  net::SetPublicIPService(saved);
}

TEST(NetLocalIPs, LoopbackTargetAndInterfaceList) {
  std::string saved = net::LocalIPTarget();
  net::SetLocalIPTarget("127.0.0.1");
  EXPECT_EQ(net::LocalIP(), "127.0.0.1");
  net::SetLocalIPTarget("not-an-ip");
  EXPECT_EQ(net::LocalIP(), "");
  net::SetLocalIPTarget(saved);

  auto ips = net::GetLocalIPs();
  ASSERT_TRUE(ips) << ips.error().text();
  for (const auto& ip : *ips) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    EXPECT_FALSE(ip.starts_with("127.")) << ip;
  }
}
