// Dials through real proxies (microsocks for SOCKS5, tinyproxy for HTTP CONNECT) started on
// loopback ports by the tests themselves.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "comm/comm.hpp"
#include "net/proxy.hpp"
#include "zorv/wire.hpp"

namespace zorv::comm {
namespace {

using namespace std::chrono_literals;

// Generous for a loaded machine; a hang fails here instead of at the test's time limit.
constexpr auto kEchoBound = std::chrono::milliseconds(30s);

bool haveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

int freePort() {
  auto l = net::Listen("127.0.0.1:0");
  return l ? (*l)->Port() : 0;
}

// A child process killed and reaped when the test ends.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // A proxy still finishing a connection gets a few seconds, then it is killed.
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

 private:
  pid_t pid_ = -1;
};

// Waits until something accepts on the port (the proxy has started); false if it never does.
bool waitListening(int port) {
  for (int i = 0; i < 500; ++i) {
    if (net::Dial("127.0.0.1:" + std::to_string(port), 1s)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The target the proxies connect to: answers each connection's first frame with "echo:" + it.
class EchoTarget {
 public:
  EchoTarget() {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::jthread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        auto comm = New(*c);
        // Bounded, so that a connection the proxy never completes cannot hold up the test's end.
        if (auto msg = ReadFrameWithin(*comm, kEchoBound)) {
          std::string reply = "echo:" + std::string(msg->begin(), msg->end());
          (void)comm->Send(reply);
        }
        comm->Close();
      }
    });
  }
  ~EchoTarget() { (void)listener_->Close(); }
  int Port() const { return listener_->Port(); }

 private:
  std::unique_ptr<net::TcpListener> listener_;
  std::jthread thread_;
};

// Sends a frame over c and checks that the target answered it within the bound.
void expectEcho(const CommPtr& c) {
  ASSERT_TRUE(c->Send(std::string_view("ping")));
  auto got = ReadFrameWithin(*c, kEchoBound);
  ASSERT_TRUE(got) << "no echo through " << c->Connection()->RemoteAddr() << " (local "
                   << c->Connection()->LocalAddr() << "): " << got.error().text();
  EXPECT_EQ(std::string(got->begin(), got->end()), "echo:ping");
}

class CommProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveProgram("microsocks") || !haveProgram("tinyproxy")) GTEST_SKIP() << "proxies not installed";
  }
  void TearDown() override {
    SetSocks5ProxyURL("");
    SetConnectProxyURL("");
  }

  // microsocks on a free loopback port, optionally requiring user and password.
  std::unique_ptr<Process> startSocks(int& port, const std::string& user = {}, const std::string& pass = {}) {
    port = freePort();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
    auto p = std::make_unique<Process>(argv);
    EXPECT_TRUE(waitListening(port));
    return p;
  }

  // tinyproxy in the foreground with a config file of its own.
  std::unique_ptr<Process> startHttp(int& port, const std::string& basicAuth = {}) {
    port = freePort();
    std::string conf = ::testing::TempDir() + "tinyproxy-" + std::to_string(port) + ".conf";
    {
      std::ofstream f(conf);
      f << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n"
        << "LogLevel Critical\n";
      if (!basicAuth.empty()) f << "BasicAuth " << basicAuth << "\n";
    }
    auto p = std::make_unique<Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
    EXPECT_TRUE(waitListening(port));
    // Read once at its start: removed at once, so that a test killed later leaves nothing behind.
    ::unlink(conf.c_str());
    return p;
  }

  std::string proxyAddr(int port) { return "127.0.0.1:" + std::to_string(port); }
  // Host names are never local, so this target goes through a configured proxy, which resolves
  // it back to loopback.
  std::string viaName(const EchoTarget& t) { return "localhost:" + std::to_string(t.Port()); }
};

TEST_F(CommProxy, Socks5WithAndWithoutPassword) {
  EchoTarget target;
  struct Case {
    std::string user, pass, url;
  };
  int open = 0, authed = 0;
  auto plain = startSocks(open);
  auto withAuth = startSocks(authed, "alice", "s3cret");
  const Case cases[] = {
      {"", "", "socks5://" + proxyAddr(open)},
      {"alice", "s3cret", "socks5://alice:s3cret@" + proxyAddr(authed)},
  };
  for (const auto& c : cases) {
    SetSocks5ProxyURL(c.url);
    auto conn = NewConnection(viaName(target));
    ASSERT_TRUE(conn) << conn.error().text();
    // Our end is connected to the proxy, not to the target.
    EXPECT_EQ((*conn)->Connection()->RemoteAddr(), proxyAddr(c.user.empty() ? open : authed));
    expectEcho(*conn);
  }

  SetSocks5ProxyURL("socks5://alice:wrong@" + proxyAddr(authed));
  auto refused = NewConnection(viaName(target));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().contains("comm.NewConnection failed: socks connect tcp")) << refused.error().text();
  EXPECT_TRUE(refused.error().contains("username/password authentication failed")) << refused.error().text();
}

// The dialers themselves also take IP literals (address types 1 and 4 of SOCKS5).
TEST_F(CommProxy, DialersReachIPLiterals) {
  EchoTarget target;
  int socksPort = 0, httpPort = 0;
  auto socks = startSocks(socksPort);
  auto http = startHttp(httpPort);
  auto socksURL = net::ParseURL("socks5://" + proxyAddr(socksPort));
  auto httpURL = net::ParseURL("http://" + proxyAddr(httpPort));
  ASSERT_TRUE(socksURL && httpURL);
  std::string v4 = "127.0.0.1:" + std::to_string(target.Port());
  for (auto conn : {net::DialSocks5(*socksURL, v4, 5s), net::DialHTTPConnect(*httpURL, v4, 5s)}) {
    ASSERT_TRUE(conn) << conn.error().text();
    expectEcho(New(*conn));
  }
  // Nothing listens on IPv6 here: the proxy's refusal comes back as a SOCKS reply.
  auto refused = net::DialSocks5(*socksURL, "[::1]:" + std::to_string(target.Port()), 5s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().contains("socks connect tcp " + proxyAddr(socksPort) + "->[::1]:"))
      << refused.error().text();
}

TEST_F(CommProxy, BareSettingGetsTheSchemeWrittenBack) {
  EchoTarget target;
  int port = 0;
  auto socks = startSocks(port);
  SetSocks5ProxyURL(proxyAddr(port));
  auto conn = NewConnection(viaName(target));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(Socks5ProxyURL(), "socks5://" + proxyAddr(port));
  expectEcho(*conn);

  int httpPort = 0;
  auto http = startHttp(httpPort);
  SetSocks5ProxyURL("");
  SetConnectProxyURL(proxyAddr(httpPort));
  auto viaHttp = NewConnection(viaName(target));
  ASSERT_TRUE(viaHttp) << viaHttp.error().text();
  EXPECT_EQ(ConnectProxyURL(), "http://" + proxyAddr(httpPort));
}

TEST_F(CommProxy, HttpConnectWithAndWithoutBasicAuth) {
  EchoTarget target;
  int open = 0, authed = 0;
  auto plain = startHttp(open);
  auto withAuth = startHttp(authed, "bob hunter2");
  for (const auto& [url, port] : {std::pair{"http://" + proxyAddr(open), open},
                                  std::pair{"http://bob:hunter2@" + proxyAddr(authed), authed}}) {
    SetConnectProxyURL(url);
    auto conn = NewConnection(viaName(target));
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ((*conn)->Connection()->RemoteAddr(), proxyAddr(port));
    expectEcho(*conn);
  }
  SetConnectProxyURL("http://" + proxyAddr(authed));
  auto refused = NewConnection(viaName(target));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().contains("407")) << refused.error().text();
}

TEST_F(CommProxy, BothSetMeansOnlySocks5) {
  EchoTarget target;
  int socksPort = 0, httpPort = 0;
  auto socks = startSocks(socksPort);
  auto http = startHttp(httpPort);
  SetSocks5ProxyURL("socks5://" + proxyAddr(socksPort));
  SetConnectProxyURL("http://" + proxyAddr(httpPort));
  auto conn = NewConnection(viaName(target));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->Connection()->RemoteAddr(), proxyAddr(socksPort));
  expectEcho(*conn);
}

TEST_F(CommProxy, LocalAddressesGoDirect) {
  EchoTarget target;
  // Nothing listens at these, so any attempt to use them would fail the dial.
  int deadSocks = freePort(), deadHttp = freePort();
  SetSocks5ProxyURL("socks5://" + proxyAddr(deadSocks));
  SetConnectProxyURL("http://" + proxyAddr(deadHttp));
  std::string direct = "127.0.0.1:" + std::to_string(target.Port());
  auto conn = NewConnection(direct);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->Connection()->RemoteAddr(), direct);
  expectEcho(*conn);
  SetSocks5ProxyURL("");
  conn = NewConnection(direct);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->Connection()->RemoteAddr(), direct);
}

TEST_F(CommProxy, SettingErrorsHideThePassword) {
  struct Case {
    bool socks;
    std::string setting, err;
  };
  const Case cases[] = {
      {true, "socks5://user:topsecret@proxy:bad",
       R"(unable to parse socks proxy url: parse "socks5://user:xxxxx@proxy:bad": invalid port ":bad" after host)"},
      {false, "http://user:topsecret@proxy:bad",
       R"(unable to parse http proxy url: parse "http://user:xxxxx@proxy:bad": invalid port ":bad" after host)"},
      {true, "ftp://proxy:21", "proxy failed: proxy: unknown scheme: ftp"},
  };
  for (const auto& c : cases) {
    SetSocks5ProxyURL(c.socks ? c.setting : "");
    SetConnectProxyURL(c.socks ? "" : c.setting);
    // Fails while parsing the setting, before anything is dialled.
    auto conn = NewConnection("relay.invalid:9009");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), c.err);
    EXPECT_FALSE(conn.error().contains("topsecret"));
  }
}

}  // namespace
}  // namespace zorv::comm
