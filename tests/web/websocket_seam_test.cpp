// WebSocket routes of the web server, driven by a real WebSocket client over plain HTTP and TLS.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/net.hpp"
#include "web/chat.hpp"
#include "web/chat_hub.hpp"
#include "web/server.hpp"
#include "web/websocket.hpp"

using namespace zorv;
using namespace zorv::web;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Declared here, so that it hides zorv::tcp, which "using namespace zorv" brings in.
using tcp = asio::ip::tcp;

struct WsTempDir {
  std::filesystem::path path;
  WsTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-ws-seam-XXXXXX").string();  // TMPDIR
    path = ::mkdtemp(tmpl.data());
  }
  ~WsTempDir() { std::filesystem::remove_all(path); }
};

// What the echo route saw, for the test thread to wait on.
struct EchoLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  uint16_t closeCode = 0;
  bool ended = false;
  std::shared_ptr<WebSocketConn> conn;

  template <class P>
  bool waitFor(P pred) {
    std::unique_lock g(mu);
    return cv.wait_for(g, std::chrono::seconds(30), pred);
  }
};

// Echoes every message with its kind, prefixed "echo:"; a route opened with `pingEvery` also pings.
class EchoHandler final : public WebSocketHandler {
 public:
  EchoHandler(EchoLog& log, std::shared_ptr<WebSocketConn> c) : log_(log), c_(std::move(c)) {}
  void OnMessage(WebSocketMessage m) override {
    std::string reply = "echo:" + m.data;
    auto sent = m.kind == WebSocketKind::Text ? c_->SendText(reply) : c_->SendBinary(reply);
    EXPECT_TRUE(sent);
    std::lock_guard g(log_.mu);
    log_.got.push_back(m.data);
  }
  void OnClose() override {
    std::lock_guard g(log_.mu);
    log_.closeCode = c_->CloseCode();
    log_.ended = true;
    log_.cv.notify_all();
  }

 private:
  EchoLog& log_;
  std::shared_ptr<WebSocketConn> c_;
};

WebSocketRoute echoRoute(EchoLog& log, std::string path = "/ws/echo",
                         std::chrono::milliseconds pingEvery = std::chrono::milliseconds(0)) {
  return {
      [path](const Request& r) { return r.path == path && WebSocketSameOrigin(r); },
      [&log, pingEvery](std::shared_ptr<WebSocketConn> c, const Request&) {
        {
          std::lock_guard g(log.mu);
          log.conn = c;
        }
        log.cv.notify_all();
        if (pingEvery.count() > 0) c->PingEvery(pingEvery);
        return std::make_shared<EchoHandler>(log, c);
      },
  };
}

template <class WS>
void handshake(WS& ws, const std::string& hostPort, const std::string& path, const std::string& origin = "") {
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
  }));
  ws.handshake(hostPort, path);
}

template <class WS>
std::string readText(WS& ws, bool* text = nullptr) {
  beast::flat_buffer b;
  ws.read(b);
  if (text) *text = ws.got_text();
  return beast::buffers_to_string(b.data());
}

// Open sockets of the hub route, under one lock that handlers hold while they send to them.
struct SeamHub {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<WebSocketConn>> open;
  int finished = 0;
  void finish() {
    std::lock_guard g(mu);
    ++finished;
    cv.notify_all();
  }
};

// Relays every message to every open socket, under the hub's lock; leaves the hub when it ends.
class HubHandler final : public WebSocketHandler {
 public:
  HubHandler(SeamHub& hub, std::shared_ptr<WebSocketConn> c) : hub_(hub), c_(std::move(c)) {}
  void OnMessage(WebSocketMessage m) override {
    std::lock_guard g(hub_.mu);
    for (auto& o : hub_.open) (void)o->SendText("relay:" + m.data);
  }
  void OnClose() override {
    std::lock_guard g(hub_.mu);
    hub_.open.erase(c_);
    hub_.cv.notify_all();
  }

 private:
  SeamHub& hub_;
  std::shared_ptr<WebSocketConn> c_;
};

WebSocketRoute hubRoute(SeamHub& hub) {
  return {
      [](const Request& r) { return r.path == "/ws/hub"; },
      [&hub](std::shared_ptr<WebSocketConn> c, const Request&) {
        std::lock_guard g(hub.mu);
        hub.open.insert(c);
        hub.cv.notify_all();
        return std::make_shared<HubHandler>(hub, c);
      },
  };
}

// The chat's own route, without the server-wide rest of the chat.
WebSocketRoute chatRoute() {
  static const std::atomic<bool> notEnding{false};
  return {
      [](const Request& r) { return r.path == "/api/chat/ws"; },
      [](std::shared_ptr<WebSocketConn> c, const Request&) { return OpenChatClient(std::move(c), notEnding); },
  };
}

// Waits (at most 30 s) for pred.
template <class P>
bool until(P pred) {
  for (int i = 0; i < 30000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

class WebSocketSeam : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server.AddWebSocketRoute(echoRoute(log));
    ASSERT_TRUE(server.Start("127.0.0.1:0", (dir.path / "send").string(), GetParam(), {"127.0.0.1"}));
    ASSERT_TRUE(server.IsActive());
    ASSERT_EQ(server.UsesTLS(), GetParam());
    addr = server.BoundAddress();
    auto hp = net::SplitHostPort(addr);
    port = hp->second;
  }
  void TearDown() override { (void)server.Stop(); }

  // Runs body with a connected client stream of the kind under test. The clients offer no
  // compression, so their streams leave the deflate code out.
  template <class F>
  void withClient(F body) {
    asio::io_context ioc;
    tcp::resolver res(ioc);
    auto eps = res.resolve("127.0.0.1", port);
    if (GetParam()) {
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.set_verify_mode(asio::ssl::verify_none);
      websocket::stream<beast::ssl_stream<tcp::socket>, false> ws(ioc, ctx);
      asio::connect(beast::get_lowest_layer(ws), eps);
      ws.next_layer().handshake(asio::ssl::stream_base::client);
      body(ws);
    } else {
      websocket::stream<tcp::socket, false> ws(ioc);
      asio::connect(ws.next_layer(), eps);
      body(ws);
    }
  }

  // Runs body with a connected HTTP stream of the kind under test.
  template <class F>
  void withHttp(asio::io_context& ioc, F body) {
    tcp::resolver res(ioc);
    auto eps = res.resolve("127.0.0.1", port);
    if (GetParam()) {
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.set_verify_mode(asio::ssl::verify_none);
      beast::ssl_stream<tcp::socket> s(ioc, ctx);
      asio::connect(beast::get_lowest_layer(s), eps);
      s.handshake(asio::ssl::stream_base::client);
      body(s);
    } else {
      tcp::socket s(ioc);
      asio::connect(s, eps);
      body(s);
    }
  }

  WsTempDir dir;
  WebDAVServer server;
  EchoLog log;
  std::string addr, port;
};

}  // namespace

TEST_P(WebSocketSeam, EchoKindsPushAndPeerClose) {
  withClient([&](auto& ws) {
    handshake(ws, addr, "/ws/echo", std::string(GetParam() ? "https://" : "http://") + addr);
    ws.text(true);
    ws.write(asio::buffer(std::string("hi")));
    bool text = false;
    EXPECT_EQ(readText(ws, &text), "echo:hi");
    EXPECT_TRUE(text);
    ws.binary(true);
    std::string bin("\0\xff\x01", 3);
    ws.write(asio::buffer(bin));
    EXPECT_EQ(readText(ws, &text), "echo:" + bin);
    EXPECT_FALSE(text);
    ws.text(true);
    ws.write(asio::buffer(std::string()));
    EXPECT_EQ(readText(ws), "echo:") << "an empty message is a message";

    // A push from another thread than the route's, while the route waits in Read.
    ASSERT_TRUE(log.waitFor([&] { return log.conn != nullptr; }));
    std::jthread pusher([c = log.conn] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(c->SendText("push" + std::to_string(i)));
    });
    pusher.join();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(readText(ws), "push" + std::to_string(i)) << "queued sends keep their order";

    ws.close(websocket::close_reason(websocket::close_code::going_away));  // waits for the answer
  });
  ASSERT_TRUE(log.waitFor([&] { return log.ended; }));
  EXPECT_EQ(log.closeCode, 1001);
  EXPECT_EQ(log.got.size(), 3u);
  EXPECT_FALSE(log.conn->SendText("late")) << "a send after the end fails";
}

TEST_P(WebSocketSeam, ServerCloseAndStopWithOpenConnection) {
  withClient([&](auto& ws) {
    handshake(ws, addr, "/ws/echo");
    ASSERT_TRUE(log.waitFor([&] { return log.conn != nullptr; }));
    ASSERT_TRUE(log.conn->Ping("are you there"));
    ASSERT_TRUE(log.conn->Close(1000, "server shutdown"));
    EXPECT_FALSE(log.conn->SendText("after close")) << "nothing goes after a close frame";
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, 1000);
    EXPECT_EQ(std::string(ws.reason().reason.c_str()), "server shutdown");
  });
  ASSERT_TRUE(log.waitFor([&] { return log.ended; }));

  // A second connection left open: the stop ends it and its run, and the connection the route
  // keeps stays safe to call after the server is gone.
  log.conn.reset();
  log.ended = false;
  withClient([&](auto& ws) {
    handshake(ws, addr, "/ws/echo");
    ASSERT_TRUE(log.waitFor([&] { return log.conn != nullptr; }));
    ASSERT_TRUE(server.Stop());
    EXPECT_TRUE(log.ended);
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    EXPECT_TRUE(ec);
  });
  EXPECT_FALSE(log.conn->SendText("gone"));
  EXPECT_FALSE(log.conn->Ping());
}

TEST_P(WebSocketSeam, PingsComeUntilTheConnectionEnds) {
  EchoLog pinged;
  server.AddWebSocketRoute(echoRoute(pinged, "/ws/pinged", std::chrono::milliseconds(20)));
  withClient([&](auto& ws) {
    int pings = 0;
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping && payload.empty()) ++pings;
    });
    handshake(ws, addr, "/ws/pinged");
    ws.text(true);
    // Each round trip lets the client see the pings that came meanwhile.
    for (int round = 0; pings < 3 && round < 100000; ++round) {
      ws.write(asio::buffer(std::string("tick")));
      EXPECT_EQ(readText(ws), "echo:tick");
    }
    EXPECT_GE(pings, 3);
    ws.close(websocket::close_code::normal);
  });
  ASSERT_TRUE(pinged.waitFor([&] { return pinged.ended; }));
  EXPECT_EQ(pinged.closeCode, 1000);
  EXPECT_FALSE(pinged.conn->Ping()) << "the connection is over, and so is its pinger";
}

TEST_P(WebSocketSeam, DeclinedUpgradesGoOnAsHttp) {
  struct Case {
    std::string path, origin;
  } cases[] = {
      {"/ws/other", ""},  // no route takes the path
      {"/ws/echo", "http://evil.example"},  // the route refuses a foreign origin
  };
  for (auto& c : cases) {
    withClient([&](auto& ws) {
      beast::error_code ec;
      websocket::response_type res;
      ws.set_option(websocket::stream_base::decorator([o = c.origin](websocket::request_type& req) {
        if (!o.empty()) req.set(beast::http::field::origin, o);
      }));
      ws.handshake(res, addr, c.path, ec);
      EXPECT_EQ(ec, websocket::error::upgrade_declined) << c.path;
      EXPECT_EQ(res.result_int(), 404) << c.path << " is served by WebDAV, where it does not exist";
    });
  }
  EXPECT_EQ(log.conn, nullptr);
}

// Request handlers send to open sockets while holding a lock that the sockets' own code takes
// too (as ending a call does), from several HTTP clients at once while the sockets' clients talk.
// Every request must be answered and every push delivered; a send that ran the socket's work on
// the handler's thread, or waited on it there, hung the server here.
TEST_P(WebSocketSeam, HandlersSendToOpenSocketsWhileOthersTalk) {
  constexpr int kSockets = 6, kHttpClients = 6, kRequests = 40, kTalk = 20;
  SeamHub hub;
  server.AddWebSocketRoute(hubRoute(hub));
  server.AddApiRoute([&hub](Request& r) -> std::optional<Response> {
    if (r.path != "/api/call/seam-push") return std::nullopt;
    std::lock_guard g(hub.mu);
    for (auto& c : hub.open) EXPECT_TRUE(c->SendText("push"));
    return Response::Text(200, "pushed");
  });

  std::atomic<int> connected{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  std::vector<int> pushes(kSockets, 0), relays(kSockets, 0);
  for (int i = 0; i < kSockets; ++i) {
    workers.emplace_back([&, i] {
      withClient([&](auto& ws) {
        handshake(ws, addr, "/ws/hub");
        {
          std::unique_lock g(hub.mu);
          ++connected;
          hub.cv.notify_all();
          hub.cv.wait(g, [&] { return connected == kSockets && int(hub.open.size()) == kSockets; });
        }
        ws.text(true);
        for (int k = 0; k < kTalk; ++k) ws.write(asio::buffer(std::string("talk")));
        while (pushes[i] < kHttpClients * kRequests || relays[i] < kSockets * kTalk) {
          std::string m = readText(ws);
          (m == "push" ? pushes[i] : relays[i])++;
        }
        ws.close(websocket::close_code::normal);
      });
      hub.finish();
    });
  }
  {
    std::unique_lock g(hub.mu);
    hub.cv.wait(g, [&] { return connected == kSockets && int(hub.open.size()) == kSockets; });
    hub.cv.notify_all();
  }
  for (int i = 0; i < kHttpClients; ++i) {
    workers.emplace_back([&] {
      asio::io_context ioc;
      withHttp(ioc, [&](auto& stream) {
        for (int k = 0; k < kRequests; ++k) {
          beast::http::request<beast::http::empty_body> req{beast::http::verb::post, "/api/call/seam-push", 11};
          req.set(beast::http::field::host, addr);
          beast::http::write(stream, req);
          beast::flat_buffer b;
          beast::http::response<beast::http::string_body> res;
          beast::http::read(stream, b, res);
          if (res.result_int() != 200) failed = true;
        }
      });
      hub.finish();
    });
  }
  {
    // A hang cannot be recovered from inside the process: report it and leave.
    std::unique_lock g(hub.mu);
    if (!hub.cv.wait_for(g, std::chrono::seconds(120), [&] { return hub.finished == kSockets + kHttpClients; })) {
      ADD_FAILURE() << "hung: " << hub.finished << " of " << kSockets + kHttpClients << " clients finished";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  for (auto& w : workers) w.join();
  EXPECT_FALSE(failed);
  std::unique_lock g(hub.mu);
  EXPECT_TRUE(hub.cv.wait_for(g, std::chrono::seconds(60), [&] { return hub.open.empty(); }));
}

// A page lists the folder once its connection is open and relies on the refresh notices from
// then on: a change made right after the answer to its upgrade must be announced to it. The
// server joined the page only after that answer had gone, and a change in between went unheard.
// The window is a few microseconds wide, so the round is repeated (fewer times over TLS, whose
// rounds are slower; either kind missed it within a few rounds).
TEST_P(WebSocketSeam, TheRefreshNoticeReachesAPageFromItsUpgradeAnswerOn) {
  server.AddWebSocketRoute(chatRoute());
  Message marker{"1", "after", "test", 0};
  const int rounds = GetParam() ? 40 : 300;
  for (int round = 0; round < rounds; ++round) {
    withClient([&](auto& ws) {
      handshake(ws, addr, "/api/chat/ws");
      broadcastRefresh();  // what an upload's request log sends
      // Once the page has surely joined, a second push: the page must have heard the first.
      ASSERT_TRUE(until([] { return ChatClientCount() == 1; }));
      broadcastChatMessage(marker);
      ASSERT_EQ(readText(ws), R"({"cmd":"refresh"})") << "round " << round;
      ws.close(websocket::close_code::normal);
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(until([] { return ChatClientCount() == 0; }));
  }
}

// The route opens before the handshake is answered, so a handshake that fails after it (an
// upgrade without a key is answered 400) must still close the route: the page leaves the chat
// again, and nothing the route queued (the chat's history) follows the refusal.
TEST_P(WebSocketSeam, ARefusedHandshakeClosesTheOpenedRoute) {
  server.AddWebSocketRoute(chatRoute());
  chatStorage.addMessage("earlier", "test");
  asio::io_context ioc;
  withHttp(ioc, [&](auto& stream) {
    std::string upgrade = "GET /api/chat/ws HTTP/1.1\r\nHost: " + addr +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(stream, asio::buffer(upgrade));
    std::string answer;
    beast::error_code ec;
    char buf[4096];
    while (!ec) answer.append(buf, stream.read_some(asio::buffer(buf), ec));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    EXPECT_EQ(answer.find("earlier"), std::string::npos) << answer;
  });
  EXPECT_TRUE(until([] { return ChatClientCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketSeam, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(WebSocketSameOrigin, Table) {
  struct Case {
    std::string origin, host;
    bool same;
  } cases[] = {
      {"", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"HTTP://LocalHost:8080", "localhost:8080", true},
      {"https://host.lan", "host.lan:443", true},
      {"http://host.lan:80", "host.lan", true},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"http://evil.example", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/path", "127.0.0.1:8080", false},
      {"http://a@127.0.0.1:8080", "127.0.0.1:8080", false},
  };
  for (auto& c : cases) {
    Request r;
    if (!c.origin.empty()) r.headers.set("Origin", c.origin);
    r.headers.set("Host", c.host);
    EXPECT_EQ(WebSocketSameOrigin(r), c.same) << c.origin << " vs " << c.host;
  }
}
