// Share links: encoding both ways, the public-address lookup against a loopback HTTP server, the
// link setClipboard builds, and WebDAV links.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>

#include "base/context.hpp"
#include "prefs/host_options.hpp"
#include "prefs/link_settings.hpp"
#include "prefs/prefs.hpp"
#include "relay_test_util.hpp"
#include "codes/share_link.hpp"
#include "files/storage.hpp"
#include "tcp/server.hpp"

namespace zorv::app {
namespace {

// Answers every request on a loopback port with one fixed response.
class CannedHTTP {
 public:
  // Port 0 lets the system pick a free port, which getsockname then reads back. The socket already
  // listens when the thread starts, so url() can be used as soon as the constructor returns.
  explicit CannedHTTP(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe(wake_);
    thread_ = std::jthread([this] { serve(); });
  }
  // The byte in the pipe ends the poll that serve() waits in without a timeout. The descriptors
  // are closed only after the join, as the thread uses them until then.
  ~CannedHTTP() {
    ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ip"; }

 private:
  // Takes one connection at a time. The wake pipe is looked at before the listening socket, so a
  // stop wins over a waiting client.
  void serve() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      // A request may arrive in several reads, so they are gathered until the blank line that ends
      // the headers. A client that closes early ends the loop too, and the response is written
      // either way.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ::write(c, response_.data(), response_.size());
      ::close(c);
    }
  }
  std::string response_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::jthread thread_;
};

// The length is computed from the body, and the close header matches serve(), which closes after
// one response.
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The link must start with the base; a text shorter than the base makes substr throw.
std::string payloadOf(const std::string& link) { return link.substr(shareLinkBase.size()); }

// The "#" makes the payload a URL fragment, which a browser does not send to the server. The next
// test also relies on the first five characters being "https".
TEST(ShareLink, BaseIsAThirtyCharacterHttpsAddress) {
  EXPECT_EQ(shareLinkBase.size(), 30u);
  EXPECT_TRUE(shareLinkBase.starts_with("https://"));
  EXPECT_TRUE(shareLinkBase.ends_with("#"));
}

TEST(ShareLink, RoundTripsAndRejections) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    ShareLinkLines want;
  };
  // Line feeds separate the values inside a link, so those within a value are dropped and blanks
  // at its ends are trimmed: " 12\n34 " comes back as "1234". The result has eight lines whatever
  // went in: missing ones are empty, and the ninth value is lost.
  const Case cases[] = {
      {"five values", {"1234-a-b-c", "home", "203.0.113.1:9009", "", ""},
       {"1234-a-b-c", "home", "203.0.113.1:9009", "", "", "", "", ""}},
      {"line feeds and blanks", {" 12\n34 ", "ho\nme", "", "[::1]:9009"}, {"1234", "home", "", "[::1]:9009"}},
      {"nine values", {"0", "1", "2", "3", "4", "5", "6", "7", "8"}, {"0", "1", "2", "3", "4", "5", "6", "7"}},
  };
  for (const auto& c : cases) {
    std::string link = toURI(c.values);
    EXPECT_TRUE(link.starts_with(shareLinkBase));
    EXPECT_EQ(payloadOf(link).find_first_of("+/="), std::string::npos) << c.name;
    auto lines = fromURI(link);
    ASSERT_TRUE(lines) << c.name;
    EXPECT_EQ(*lines, c.want) << c.name;
  }
  // With nothing to carry, the link is the bare base, which fromURI then refuses like any other
  // text without a payload.
  EXPECT_EQ(toURI({"", "", ""}), shareLinkBase);
  EXPECT_EQ(fromURI(shareLinkBase).error().text(), "not IO");
  EXPECT_EQ(fromURI("1234-plain-code").error().text(), "not IO");
  // Only the case of the scheme differs from a real link here: the base is compared letter by
  // letter.
  EXPECT_EQ(fromURI("HTTPS" + shareLinkBase.substr(5) + "MTIz").error().text(), "not IO");
  // Padded standard base64 is accepted: "YWI+Pwp5ej8=" has "+" and "=".
  std::string padded = QByteArray("ab>?\nyz?").toBase64().toStdString();
  ASSERT_EQ(padded, "YWI+Pwp5ej8=");
  auto std64 = fromURI(shareLinkBase + padded);
  ASSERT_TRUE(std64);
  EXPECT_EQ((*std64)[0], "ab>?");
  EXPECT_EQ((*std64)[1], "yz?");
  // Ten lines give the first eight; garbage is a decoding error.
  auto ten = fromURI(shareLinkBase + QByteArray("0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n\n").toBase64(
                                         QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString());
  ASSERT_TRUE(ten);
  EXPECT_EQ((*ten)[7], "7");
  auto bad = fromURI(shareLinkBase + "!!not*base64");
  ASSERT_FALSE(bad);
  // "not IO" is kept for text that is no share link, so a damaged payload has to be told apart by
  // another error.
  EXPECT_NE(bad.error().text(), "not IO");
}

TEST(PublicIP, AgainstALoopbackServer) {
  struct Case {
    const char* name;
    std::string response;
    std::string want;  // the address, or a part of the error
    bool okay;
  };
  const Case cases[] = {
      {"plain", ok("Your IP: 203.0.113.7\n"), "203.0.113.7", true},
      {"leading zero", ok("addr 203.0.113.07"), "not an IP in response: \"addr 203.0.113.07\"", false},
      {"no quad", ok("nothing here"), "not an IP in response: \"nothing here\"", false},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ": 404 Not Found", false},
  };
  for (const auto& c : cases) {
    CannedHTTP server(c.response);
    auto got = publicIP(server.url());
    ASSERT_EQ(static_cast<bool>(got), c.okay) << c.name;
    if (c.okay) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
      EXPECT_TRUE(got.error().text().starts_with("publicIP: " + server.url())) << c.name;
    }
  }
  auto refused = publicIP("http://127.0.0.1:1/");
  EXPECT_FALSE(refused);
}

struct Clipboard : test::FreshRelayStores {
  void SetUp() override {
    FreshRelayStores::SetUp();
    Preferences& p = prefs();
    ASSERT_TRUE(p.SetString("secret", "5123-code-words"));
    ASSERT_TRUE(p.SetString("relay-address", "relay.test:9009"));
    ASSERT_TRUE(p.SetString("relay6", "[2001:db8::1]:9009"));
    ASSERT_TRUE(p.SetString("relay-ports", ""));
    ASSERT_TRUE(p.SetSecret("relay-password", "never-in-a-link"));
  }
  void TearDown() override {
    setHostInterfaceLister({});
    FreshRelayStores::TearDown();
  }
  // Builds the link from the current preferences and returns it decoded. A function with a return
  // value cannot use ASSERT, so a link that fails to decode is recorded as a failure and gives
  // empty lines.
  ShareLinkLines linkLines() {
    std::string link = setClipboard();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);
    EXPECT_EQ(link.find("never-in-a-link"), std::string::npos);
    auto lines = fromURI(link);
    EXPECT_TRUE(lines);
    return lines ? *lines : ShareLinkLines{};
  }
};

TEST_F(Clipboard, WithoutAHostTheLinkCarriesThePreferences) {
  ASSERT_TRUE(prefs().SetString("host", "..."));
  auto l = linkLines();
  EXPECT_EQ(l, (ShareLinkLines{"5123-code-words", "default", "relay.test:9009", "[2001:db8::1]:9009", ""}));
  ASSERT_TRUE(prefs().SetString("new-relay", "home"));
  EXPECT_EQ(linkLines()[1], "home");
}

TEST_F(Clipboard, FromAWorkerItReturnsWithoutWaitingForTheWindow) {
  ASSERT_TRUE(prefs().SetString("host", "..."));
  std::string link;
  // The GUI thread is held by the join: a worker that waited for it would never return.
  std::thread([&] { link = setClipboard(); }).join();
  ASSERT_TRUE(fromURI(link));
  // The worker already has its link, but the clipboard is filled only when this thread handles
  // events again, which waitFor lets it do.
  EXPECT_TRUE(test::waitFor([&] { return QGuiApplication::clipboard()->text().toStdString() == link; }));
}

TEST_F(Clipboard, LocalHostOrThePublicAddressWhenItsRelayAnswers) {
  Preferences& p = prefs();
  // A relay on loopback stands for this machine's relay seen from outside.
  Ctx ctx = Context::WithCancel(Context::Background());
  // Written by the relay's thread and read here, so mu guards it. These three are declared before
  // the thread and so outlive it.
  std::string port;
  std::mutex mu;
  std::condition_variable cv;
  std::jthread relay([&] {
    (void)tcp::RunWithOptionsAsync("127.0.0.1", "0", "pw",
                                   {tcp::WithCtx(ctx), tcp::WithListening([&](const std::string& addr) {
                                      std::lock_guard lock(mu);
                                      port = addr.substr(addr.rfind(':') + 1);
                                      cv.notify_all();
                                    })});
  });
  {
    std::unique_lock lock(mu);
    // The port is unknown until the relay listens, and the preferences below need it.
    cv.wait(lock, [&] { return !port.empty(); });
  }
  CannedHTTP lookup(ok("Your IP: 127.0.0.1"));
  ASSERT_TRUE(p.SetString("public-ip", lookup.url()));
  ASSERT_TRUE(p.SetString("host", "192.0.2.5"));
  ASSERT_TRUE(p.SetString("relay-ports", port + ",1"));
  EXPECT_EQ(linkLines()[2], "127.0.0.1");
  ASSERT_TRUE(p.SetBool("force-local", true));  // no lookup at all
  EXPECT_EQ(linkLines()[2], "192.0.2.5");
  ASSERT_TRUE(p.SetBool("force-local", false));
  // The join makes sure that the relay is gone before the next link is built. The lookup server
  // still answers, so only the missing relay can bring the chosen host back.
  ctx->Cancel();
  relay.join();
  EXPECT_EQ(linkLines()[2], "192.0.2.5");  // the ping fails now
  // "every interface" is never named: the first local address instead.
  setHostInterfaceLister([] {
    return Result<std::vector<HostInterface>>(std::vector<HostInterface>{{"eth0", true, std::vector<std::string>{"192.0.2.44"}}});
  });
  ASSERT_TRUE(p.SetString("host", "0.0.0.0"));
  EXPECT_EQ(linkLines()[2], "192.0.2.44");
}

TEST(IsDAVLinks, SchemesCompareWithoutCase) {
  auto upper = isDAV("DAV://h/x");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->schemes, (std::array<std::string, 3>{"http", "dav", "webdav"}));
  EXPECT_EQ(upper->httpText, "http://h/x");
  EXPECT_FALSE(isDAV("https://h/"));
  EXPECT_FALSE(isDAV(shareLinkBase + "MTIz"));
}

}  // namespace
}  // namespace zorv::app
