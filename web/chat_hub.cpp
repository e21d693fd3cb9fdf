// The connected chat pages: their WebSockets, the pushes to all of them and the close at
// shutdown. Pages are pinged by the server every 15 s.
#include <condition_variable>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "web/chat.hpp"
#include "web/chat_hub.hpp"
#include "web/websocket.hpp"

namespace zorv::web {
namespace {

constexpr auto kChatPingEvery = std::chrono::seconds(15);

class ChatClients {
 public:
  // Joins a page and queues the history to it, as one step against AddAndSend: every message
  // reaches the page once, in the history or as a push.
  void Add(const std::shared_ptr<WebSocketConn>& c) {
    std::unique_lock g(mu_);
    // The history goes out of the stored messages themselves: a crowd of pages joining costs
    // no copy of it.
    if (auto history = chatStorage.JSONSince(0); !history.empty()) {
      static const auto open = std::make_shared<const std::string>("["), comma = std::make_shared<const std::string>(","),
                        close = std::make_shared<const std::string>("]");
      std::vector<SharedText> pieces{open};
      for (auto& m : history) {
        if (pieces.size() > 1) pieces.push_back(comma);
        pieces.push_back(std::move(m));
      }
      pieces.push_back(close);
      (void)c->SendTextPieces(std::move(pieces));
    }
    clients_.insert(c);
  }
  void AddAndSend(const std::string& text, const std::string& sender) {
    std::shared_lock g(mu_);
    SharedText json;
    chatStorage.addMessage(text, sender, &json);
    for (auto& c : clients_) {
      if (auto r = c->SendTextPieces({json}); !r) LOG_DEBUG("chat WS broadcast error: {}", r.error());
    }
  }
  void Remove(const std::shared_ptr<WebSocketConn>& c) {
    {
      std::unique_lock g(mu_);
      clients_.erase(c);
    }
    gone_.notify_all();
  }
  // Waits until no client is left or the limit passes.
  void WaitEmpty(std::chrono::milliseconds limit) {
    std::shared_lock g(mu_);
    gone_.wait_for(g, limit, [this] { return clients_.empty(); });
  }
  size_t Count() const {
    std::shared_lock g(mu_);
    return clients_.size();
  }
  // Sends are queued per client, so one slow page never holds up the others.
  template <class F>
  void ForEach(F fn) const {
    std::shared_lock g(mu_);
    for (auto& c : clients_) fn(*c);
  }

 private:
  mutable std::shared_mutex mu_;
  std::condition_variable_any gone_;
  std::set<std::shared_ptr<WebSocketConn>> clients_;
};

ChatClients& chatClients() {
  static ChatClients c;
  return c;
}

void sendToAll(const std::string& text, bool logFailures) {
  auto shared = std::make_shared<const std::string>(text);  // one copy for every page
  chatClients().ForEach([&](WebSocketConn& c) {
    if (auto r = c.SendTextPieces({shared}); !r && logFailures) LOG_DEBUG("chat WS broadcast error: {}", r.error());
  });
}

}  // namespace

std::optional<std::pair<std::string, std::string>> DecodeChatObject(std::string_view data) {
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::string text, sender;
  for (auto [key, field] : {std::pair{"text", &text}, std::pair{"sender", &sender}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return std::pair{std::move(text), std::move(sender)};
}


std::string MessagesJSON(const std::vector<SharedText>& list) {
  size_t size = 2 + list.size();
  for (auto& m : list) size += m->size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += *list[i];
  }
  return out + "]";
}

void broadcastChatMessage(const Message& m) { sendToAll(m.ToJSON(), true); }

void broadcastRefresh() {
  size_t n = chatClients().Count();
  if (n == 0) return;
  LOG_DEBUG("broadcastRefresh clients={}", n);
  sendToAll(R"({"cmd":"refresh"})", false);
}

void broadcastClose(const std::function<void()>& then) {
  size_t n = chatClients().Count();
  LOG_DEBUG("broadcastClose clients={}", n);
  if (n == 0) return;
  sendToAll(R"({"cmd":"close"})", false);
  if (then) then();
}

size_t ChatClientCount() { return chatClients().Count(); }

void CloseChatClients(uint16_t code, const std::string& reason, std::chrono::milliseconds wait) {
  chatClients().ForEach([&](WebSocketConn& c) { (void)c.Close(code, reason); });
  // A page answers the close frame at once; waiting for that keeps the server's stop, which
  // follows, from cutting the frame off.
  chatClients().WaitEmpty(wait);
}

namespace {

// One chat page's connection: every text frame holding a chat object becomes a message for all.
class ChatClientHandler final : public WebSocketHandler {
 public:
  explicit ChatClientHandler(std::shared_ptr<WebSocketConn> conn) : conn_(std::move(conn)) {}

  void OnMessage(WebSocketMessage frame) override {
    if (frame.kind != WebSocketKind::Text || frame.data.empty()) return;
    auto incoming = DecodeChatObject(frame.data);
    if (!incoming || incoming->first.empty()) return;
    auto& [text, sender] = *incoming;
    chatClients().AddAndSend(text, sender.empty() ? "Anonymous" : sender);
  }

  void OnClose() override {
    if (uint16_t code = conn_->CloseCode(); code != 0 && code != 1000 && code != 1001) {
      LOG_DEBUG("chat WS read error: websocket: close {}", unsigned(code));
    }
    chatClients().Remove(conn_);
  }

 private:
  std::shared_ptr<WebSocketConn> conn_;
};

}  // namespace

std::shared_ptr<WebSocketHandler> OpenChatClient(std::shared_ptr<WebSocketConn> conn, const std::atomic<bool>& ending) {
  chatClients().Add(conn);
  // Checked after joining the set, so that the close at shutdown reaches this page either way.
  if (ending) (void)conn->Close(1000, "server shutdown");
  conn->PingEvery(kChatPingEvery);
  return std::make_shared<ChatClientHandler>(std::move(conn));
}

}  // namespace zorv::web
