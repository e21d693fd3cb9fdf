// The chat's HTTP side: who may use it, the history and long-poll endpoints, the diagnostic
// line endpoint, and the routes that put them and the chat WebSocket on the server.
#include <atomic>
#include <charconv>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "net/net.hpp"
#include "net/machine_addrs.hpp"
#include "web/chat.hpp"
#include "web/chat_hub.hpp"
#include "web/long_wait.hpp"
#include "web/path.hpp"
#include "web/server.hpp"
#include "web/shell_hooks.hpp"
#include "web/websocket.hpp"

namespace zorv::web {
namespace {

constexpr auto kLongPoll = std::chrono::seconds(5);

// The first value of a query parameter, as given.
std::optional<std::string_view> queryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

// A decimal count that is not negative.
std::optional<int64_t> parseSince(std::optional<std::string_view> v) {
  if (!v || v->empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n < 0) return std::nullopt;
  return n;
}

Response jsonTextAnswer(std::string body) {
  Response r;
  r.Set("Content-Type", "application/json");
  r.body = std::move(body) + "\n";
  return r;
}

Response countAnswer(size_t n) { return jsonTextAnswer(fmt::format(R"({{"count":{}}})", n)); }

Response handleGetMessages(const Request& req) {
  size_t from = 0;
  if (auto since = parseSince(queryParam(req.target, "since"))) from = size_t(*since);
  return jsonTextAnswer(MessagesJSON(chatStorage.JSONSince(from)));
}

Response handleSendMessage(const Request& req) {
  auto incoming = DecodeChatObject(req.body);
  if (!incoming) return Response::Text(400, "Invalid request");
  auto& [text, sender] = *incoming;
  if (text.empty()) return Response::Text(400, "Text is required");
  LOG_DEBUG("{}>{}", sender.empty() ? "Anonymous" : sender, text);
  return Response{};
}

Response handleWaitForMessages(const Request& req) {
  auto since = parseSince(queryParam(req.target, "since"));
  if (!since) return Response::Text(400, "invalid since parameter");
  if (chatStorage.count() > size_t(*since)) return countAnswer(chatStorage.count());
  Response r;
  // Answers at the first new message or after the limit, holding no thread meanwhile.
  r.deferred = [since = size_t(*since)](boost::asio::any_io_executor, std::function<void(Response)> deliver) {
    LongWaitSpec spec;
    spec.watch = [](std::function<void(bool)> fn) { return chatStorage.OnNext([fn] { fn(true); }); };
    spec.unwatch = [](uint64_t key) { chatStorage.Forget(key); };
    spec.answer = [](bool) { return countAnswer(chatStorage.count()); };
    spec.limit = std::chrono::duration_cast<std::chrono::milliseconds>(kLongPoll);
    auto wait = LongWait::Start(std::move(spec), std::move(deliver));
    // A message that came before the watch was registered would otherwise wait out the limit.
    if (chatStorage.count() > since) wait->Finish(true);
  };
  return r;
}

// Local, and when a browser names the page it came from, that page is this server's own: a page
// of another site the user opens must not read or write the chat.
bool chatAllowed(const Request& req) { return isLocalRequest(req) && WebSocketSameOrigin(req); }

std::optional<Response> serveChatApi(Request& req) {
  std::string_view path = TargetPathPart(req.target);
  if (path != "/api/chat/ws" && path != "/api/messages" && path != "/api/messages/wait") return std::nullopt;
  if (!chatAllowed(req)) return Response::Text(403, "Forbidden");
  if (path == "/api/chat/ws") return Response::Text(400, "Bad Request");  // not an upgrade
  if (path == "/api/messages") {
    if (req.method == "GET") return handleGetMessages(req);
    if (req.method == "POST") return handleSendMessage(req);
  } else if (req.method == "GET") {
    return handleWaitForMessages(req);
  }
  return Response::Text(405, "Method not allowed");
}

std::atomic<bool> appEnding{false};

}  // namespace

bool isLocalRequest(const Request& req) {
  if (req.forwarded) return true;
  std::string host = req.remoteAddr;
  if (auto hp = net::SplitHostPort(host)) host = hp->first;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  // A listener on "[::]" sees IPv4 peers as mapped addresses.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  host = addr.to_string();
  if (host == "127.0.0.1" || host == "::1") return true;
  // Link-local addresses are never among the server's host choices.
  if (!addr.is_v4() || (addr.to_v4().to_uint() >> 16) == 0xA9FEu) return false;
  if (auto ips = net::GetLocalIPs()) {
    for (auto& ip : *ips) {
      if (ip == host) return true;
    }
  }
  return false;
}

void EndChatConnections() {
  appEnding = true;
  CloseChatClients(1000, "server shutdown", std::chrono::seconds(2));
}

void InstallChat(WebDAVServer& server) {
  static std::once_flag once;
  std::call_once(once, [&] {
    server.AddApiRoute(serveChatApi);
    server.AddWebSocketRoute({
        [](const Request& r) { return TargetPathPart(r.target) == "/api/chat/ws" && chatAllowed(r); },
        [](std::shared_ptr<WebSocketConn> c, const Request&) { return OpenChatClient(std::move(c), appEnding); },
    });
    if (auto ctx = GetShellHooks().appCtx) {
      ctx->OnCancel(EndChatConnections);
    }
    // Open pages close themselves before the server goes; the pause lets the notice leave.
    server.SetBeforeStop([] { broadcastClose([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }); });
  });
}

}  // namespace zorv::web
