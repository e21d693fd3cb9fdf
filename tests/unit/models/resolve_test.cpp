// Relay resolution against a real DNS server (dnsmasq) on loopback, plus resolvers that stay
// silent, refuse, or answer garbage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "models/models.hpp"

extern char** environ;

namespace zorv::models {
namespace {

namespace fs = std::filesystem;

// A UDP socket on loopback; its port is free for dnsmasq once closed, or stays bound and silent.
struct UdpSocket {
  int fd = -1;
  uint16_t port = 0;
  explicit UdpSocket(int family = AF_INET) {
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto& s4 = reinterpret_cast<sockaddr_in&>(ss);
      s4.sin_family = AF_INET;
      s4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof s4;
    } else {
      auto& s6 = reinterpret_cast<sockaddr_in6&>(ss);
      s6.sin6_family = AF_INET6;
      s6.sin6_addr = in6addr_loopback;
      len = sizeof s6;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  }
  ~UdpSocket() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::string server() const { return fmt::format("127.0.0.1:{}", port); }
};

class Dnsmasq {
 public:
  Dnsmasq() : dir_(fs::temp_directory_path() / fmt::format("zorv-dnsmasq-{}-{}", ::getpid(), counter_++)) {
    fs::create_directories(dir_);
    std::ofstream hosts(dir_ / "hosts");
    hosts << "127.42.0.1 relay.zorv.test\n"
          << "2001:db8::6 v6only.zorv.test\n"
          << "127.42.0.2 both.zorv.test\n2001:db8::2 both.zorv.test\n";
    // More addresses than a 512-byte datagram holds: the answer comes over TCP.
    for (int i = 1; i <= 40; i++) hosts << "127.43.0." << i << " many.zorv.test\n";
    hosts.close();
    // A port found free for UDP may be taken for TCP (or on ::1) by a test running beside this
    // one; dnsmasq then exits at once and another port is tried.
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (start()) return;
    }
    ADD_FAILURE() << "dnsmasq did not start on port " << port_;
  }

 private:
  bool start() {
    UdpSocket probe;  // a port free on loopback; dnsmasq takes it (TCP too) right after
    port_ = probe.port;
    probe.close();
    std::vector<std::string> args = {
        "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
        "--addn-hosts=" + (dir_ / "hosts").string(), "--listen-address=127.0.0.1", "--listen-address=::1",
        "--bind-interfaces", fmt::format("--port={}", port_), "--local=/zorv.test/", "--user=root",
        "--pid-file=", "--log-facility=/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ), 0);
    // Ready once it answers (a bounded wait for start-up, not a timing check).
    for (int i = 0; i < 200; i++) {
      if (remoteLookupIP("relay.zorv.test", server())) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return false;
  }

 public:
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  std::string server() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string server6() const { return fmt::format("[::1]:{}", port_); }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
};

// Answers every query with its own id and a question name that points at itself.
class HostileServer {
 public:
  HostileServer() {
    thread_ = std::jthread([this](std::stop_token st) {
      std::vector<uint8_t> buf(512);
      while (!st.stop_requested()) {
        pollfd p{sock_.fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(sock_.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 2) continue;
        uint8_t reply[] = {buf[0], buf[1], 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
        ::sendto(sock_.fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  std::string server() const { return sock_.server(); }

 private:
  UdpSocket sock_;
  std::jthread thread_;
};

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    savedServers_ = PublicDNSServers();
    savedInternal_ = UseInternalDNS;
  }
  void TearDown() override {
    SetPublicDNSServers(savedServers_);
    UseInternalDNS = savedInternal_;
  }
  std::vector<std::string> savedServers_;
  bool savedInternal_ = false;
};

TEST_F(Resolve, RelayAddresses) {
  Dnsmasq dns;
  SetPublicDNSServers({dns.server()});
  struct Case {
    std::string in;
    std::string want;
    bool needsInternal;  // names only the test's DNS server knows
  };
  std::vector<Case> cases = {
      {"", "", false},
      {"127.0.0.9:9009", "127.0.0.9:9009", false},
      {"127.0.0.9", "127.0.0.9:9009", false},
      {"[::1]:9010", "[::1]:9010", false},
      {"::1", "[::1]:9009", false},
      {"[::1]", "[::1]:9009", false},
      {"relay.zorv.test:9009", "127.42.0.1:9009", true},
      {"relay.zorv.test", "127.42.0.1:9009", true},
      {"RELAY.zorv.test.:9011", "127.42.0.1:9011", true},
      {"relay.zorv.test:", "127.42.0.1:", true},
      {"v6only.zorv.test:9009", "[2001:db8::6]:9009", true},
      {"both.zorv.test", "127.42.0.2:9009", true},
      {"nowhere.zorv.test:9009", "", true},
      {"bad..name:9009", "", true},
  };
  for (bool internal : {true, false}) {
    UseInternalDNS = internal;
    for (const auto& c : cases) {
      if (c.needsInternal && !internal) continue;
      EXPECT_EQ(ResolveRelay(c.in), c.want) << c.in << (internal ? " (internal)" : " (system)");
    }
  }
  // The system resolver knows localhost from the hosts file, in whichever family it prefers.
  UseInternalDNS = false;
  std::string local = ResolveRelay("localhost:9009");
  EXPECT_TRUE(local == "127.0.0.1:9009" || local == "[::1]:9009") << local;
}

TEST_F(Resolve, TruncatedAnswerIsAskedAgainOverTCP) {
  Dnsmasq dns;
  auto r = remoteLookupIP("many.zorv.test", dns.server());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->starts_with("127.43.0.")) << *r;
}

TEST_F(Resolve, FirstAnsweringResolverWins) {
  Dnsmasq dns;
  UdpSocket silent;
  UdpSocket refusing;
  refusing.close();
  HostileServer hostile;
  UseInternalDNS = true;

  struct Case {
    const char* what;
    std::vector<std::string> servers;
    std::string want;  // empty: not resolved
  };
  std::vector<Case> cases = {
      {"one good among dead ones", {silent.server(), refusing.server(), hostile.server(), dns.server()}, "127.42.0.1"},
      {"IPv6 resolver", {dns.server6()}, "127.42.0.1"},
      {"none answers", {silent.server(), refusing.server(), hostile.server()}, ""},
      {"no resolvers at all", {}, ""},
  };
  for (const auto& c : cases) {
    SetPublicDNSServers(c.servers);
    auto r = lookup("relay.zorv.test");
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), "failed to resolve relay.zorv.test: all DNS servers exhausted") << c.what;
      EXPECT_EQ(ResolveRelay("relay.zorv.test:9009"), "") << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.what;
    }
  }
}

TEST_F(Resolve, DeadResolversGiveClearErrors) {
  UdpSocket silent;
  UdpSocket refusing;
  refusing.close();
  HostileServer hostile;
  struct Case {
    std::string server;
    std::string err;
  };
  std::vector<Case> cases = {
      {silent.server(), fmt::format("lookup relay.zorv.test on {}: i/o timeout", silent.server())},
      // the refusal (ICMP) may surface on the second query's write or on the read
      {refusing.server(), "udp: Connection refused"},
      {hostile.server(), fmt::format("lookup relay.zorv.test on {}: dns: bad compression pointer", hostile.server())},
      {"not-an-ip", "bad DNS server address \"not-an-ip\""},
  };
  for (const auto& c : cases) {
    auto r = remoteLookupIP("relay.zorv.test", c.server);
    ASSERT_FALSE(r) << c.server;
    EXPECT_TRUE(r.error().contains(c.err)) << r.error().text();
  }
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("zorv-startup-{}", ::getpid());
    fs::remove_all(dir_);
    config_ = dir_ / "nested" / "zorv";
    if (const char* v = std::getenv("ZORV_CONFIG_DIR")) savedEnv_ = v;
    ::setenv("ZORV_CONFIG_DIR", config_.c_str(), 1);
    level_ = log::GetLevel();
    saved_ = UseInternalDNS;
  }
  void TearDown() override {
    if (savedEnv_) {
      ::setenv("ZORV_CONFIG_DIR", savedEnv_->c_str(), 1);
    } else {
      ::unsetenv("ZORV_CONFIG_DIR");
    }
    log::SetLevel(level_);
    UseInternalDNS = saved_;
    fs::remove_all(dir_);
  }
  fs::path dir_, config_;
  std::optional<std::string> savedEnv_;
  std::string level_;
  bool saved_ = false;
};

TEST_F(Startup, ArgumentsAndMarkerFile) {
  struct Case {
    std::vector<std::string> args;
    bool markerBefore;
    bool wantOn;
    bool wantMarker;
  };
  std::vector<Case> cases = {
      {{"zorv", "send", "x"}, false, false, false},
      {{"zorv", "--internal-dns", "send"}, false, true, false},
      {{"zorv", "--remember", "--internal-dns", "send"}, false, true, true},
      {{"zorv", "--internal-dns", "--remember"}, false, true, false},
      {{"zorv", "--remember", "send"}, false, false, false},
      {{"zorv", "send"}, true, true, true},
  };
  for (const auto& c : cases) {
    std::string args = fmt::format("{}", fmt::join(c.args, " "));
    fs::remove_all(dir_);
    if (c.markerBefore) {
      fs::create_directories(config_);
      std::ofstream(config_ / "internal-dns") << "old";
    }
    UseInternalDNS = false;
    Init(c.args);
    EXPECT_EQ(UseInternalDNS, c.wantOn) << args;
    EXPECT_EQ(fs::exists(config_ / "internal-dns"), c.wantMarker) << args;
    EXPECT_EQ(log::GetLevel(), "info");
    if (c.wantMarker && !c.markerBefore) {
      EXPECT_EQ(fs::file_size(config_ / "internal-dns"), 0u) << args;
      struct stat st {};
      ASSERT_EQ(::stat(config_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << args;
    }
  }
}

}  // namespace
}  // namespace zorv::models
