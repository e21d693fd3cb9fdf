#include "webdav/dav_listeners.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "base/log.hpp"
#include "webdav/dav_ws_client.hpp"
#include "webdav/web_services.hpp"

namespace zorv::app {
namespace {

constexpr auto kRedialPause = std::chrono::seconds(3);
// A connection that ends this soon without a single message counts as a failed dial: a server
// that closes every new connection at once would otherwise be redialled in a tight loop.
constexpr auto kShortLived = std::chrono::seconds(1);

struct ListenerKind {
  const char* prefix;
  const char* downText;
  std::function<bool()> condition;
  // One message other than the history; returns nothing.
  std::function<void(const std::string&)> onMessage;
  // The connection is open: the server joined it before answering, so from here on every notice
  // reaches it.
  std::function<void()> onConnected;
};

// The "cmd" of a control notice, empty for anything else.
std::string commandOf(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find("cmd");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The application's end is seen before the listener's own context ends: the application
// context's first callbacks (the chat clients' close among them) run before its children are
// cancelled, and a redial in between would open a connection the shutdown then has to close.
bool stopping(const Ctx& ctx) { return ctx->Done() || appCtx()->Done(); }

void listen(const Ctx& ctx, const std::string& base, const ListenerKind& kind) {
  std::string url = chatWebSocketURL(base);
  while (!stopping(ctx)) {
    if (!kind.condition()) {
      LOG_DEBUG("{} {}", kind.prefix, kind.downText);
      return;
    }
    auto ws = DavWebSocket::Dial(ctx, url);
    if (!ws) {
      LOG_DEBUG("{} dial error: {}", kind.prefix, ws.error());
      if (ctx->WaitFor(kRedialPause)) return;
      continue;
    }
    LOG_DEBUG("{} connected to {}", kind.prefix, url);
    auto connected = std::chrono::steady_clock::now();
    if (kind.onConnected) kind.onConnected();
    bool heard = false, serverClosing = false;
    for (;;) {
      auto m = (*ws)->Read();
      if (!m) {
        (*ws)->Close();
        LOG_DEBUG("{} read error: {}", kind.prefix, m.error());
        break;
      }
      heard = true;
      if (!m->empty() && m->front() == '[') continue;  // the history, sent on connect when there is one
      kind.onMessage(*m);
      if (stopping(ctx)) break;
      // The server is about to stop: leave at once, as its pages do, so that its stop has no
      // connection of ours to close, and do not dial again before that stop is through.
      if (commandOf(*m) == "close") {
        (*ws)->Close();
        serverClosing = true;
        break;
      }
    }
    bool failedAtOnce = !heard && std::chrono::steady_clock::now() - connected < kShortLived;
    if ((serverClosing || failedAtOnce) && ctx->WaitFor(kRedialPause)) return;
  }
}

}  // namespace

void wsChat(const Ctx& ctx, const std::string& base, const std::function<void(const std::string&)>& hook) {
  listen(ctx, base,
         {"[ws-chat]", "server down, stopping",
          [] { return davServer().IsActive() || davServer().IsTCPForwardingActive(); },
          [&hook](const std::string& text) {
            std::string cmd = commandOf(text);
            if (cmd == "refresh" || cmd == "close") return;
            if (hook) hook(text);
          },
          {}});
}

void wsRefreshRemote(const Ctx& ctx, const std::string& base, const std::function<void()>& refresh,
                     const std::function<void(const std::string&)>& other) {
  listen(ctx, base,
         {"[ws-refresh]", "tunnel down, stopping",
          [] { return davServer().IsRemote() || davServer().IsTCPForwardingActive(); },
          [&refresh, &other](const std::string& text) {
            if (commandOf(text) == "refresh") {
              LOG_DEBUG("[ws-refresh] refresh received");
              if (refresh) refresh();
            } else if (other) {
              other(text);
            }
          },
          // A change made before this connection was listening (between the tree's first load
          // and the dial, or while a lost connection was being redialled) sent its notice to no
          // one: load the tree again once the notices are flowing.
          [&refresh] {
            if (refresh) refresh();
          }});
}

}  // namespace zorv::app
