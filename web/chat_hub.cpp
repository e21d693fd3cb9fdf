// The connected chat pages: their WebSockets, the pushes to all of them, the pinger and the
// close at shutdown.
#include <condition_variable>
#include <set>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "web/chat.hpp"
#include "web/chat_hub.hpp"
#include "web/websocket.hpp"

namespace zorv::web {
namespace {

constexpr auto kPingEvery = std::chrono::seconds(15);

class ChatClients {
 public:
  // Joins a page and queues the history to it, as one step against AddAndSend: every message
  // reaches the page once, in the history or as a push.
  void Add(const std::shared_ptr<WebSocketConn>& c) {
    std::unique_lock g(mu_);
    if (auto history = chatStorage.getMessages(); !history.empty()) (void)c->SendText(MessagesJSON(history, 0));
    clients_.insert(c);
    ensurePinger();
  }
  void AddAndSend(const std::string& text, const std::string& sender) {
    std::shared_lock g(mu_);
    auto json = chatStorage.addMessage(text, sender).ToJSON();
    for (auto& c : clients_) {
      if (auto r = c->SendText(json); !r) LOG_DEBUG("chat WS broadcast error: {}", r.error());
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
  void ensurePinger() {
    if (pinger_.joinable()) return;
    pinger_ = std::jthread([this](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      while (!cv.wait_for(lk, st, kPingEvery, [] { return false; })) {
        // A ping that cannot be queued means the connection is gone; its reader ends it.
        ForEach([](WebSocketConn& c) { (void)c.Ping(); });
      }
    });
  }

  mutable std::shared_mutex mu_;
  std::condition_variable_any gone_;
  std::set<std::shared_ptr<WebSocketConn>> clients_;
  std::jthread pinger_;
};

ChatClients& chatClients() {
  static ChatClients c;
  return c;
}

void sendToAll(const std::string& text, bool logFailures) {
  chatClients().ForEach([&](WebSocketConn& c) {
    if (auto r = c.SendText(text); !r && logFailures) LOG_DEBUG("chat WS broadcast error: {}", r.error());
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


std::string MessagesJSON(const std::vector<Message>& list, size_t from) {
  std::string out = "[";
  for (size_t i = from; i < list.size(); ++i) {
    if (i > from) out += ',';
    out += list[i].ToJSON();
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

void RunChatClient(std::shared_ptr<WebSocketConn> conn, const std::atomic<bool>& ending) {
  auto& clients = chatClients();
  clients.Add(conn);
  // Checked after joining the set, so that the close at shutdown reaches this page either way.
  if (ending) (void)conn->Close(1000, "server shutdown");
  for (;;) {
    auto frame = conn->Read();
    if (!frame) {
      if (uint16_t code = conn->CloseCode(); code != 0 && code != 1000 && code != 1001) {
        LOG_DEBUG("chat WS read error: {}", frame.error());
      }
      break;
    }
    if (frame->kind != WebSocketKind::Text || frame->data.empty()) continue;
    auto incoming = DecodeChatObject(frame->data);
    if (!incoming || incoming->first.empty()) continue;
    auto& [text, sender] = *incoming;
    clients.AddAndSend(text, sender.empty() ? "Anonymous" : sender);
  }
  clients.Remove(conn);
}

}  // namespace zorv::web
