/*
 * Turns a server URL into a WebSocket URL and puts a WebSocket client behind the blocking Signal
 * interface. Connect parses the URL, dials, and only after a successful dial starts the client
 * with two handlers: one queues incoming messages, the other records how the connection ended.
 * Both change state under one mutex and signal one condition variable, on which Read waits.
 * Outgoing messages bypass that state and go straight to the client. The end of a context reaches
 * a blocked call through a hook, which closes the socket during a dial and wakes the waiter during
 * a read.
 */
#include "webwormhole/signal.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "tunnel/websocket_client.hpp"

namespace zorv::wormhole::webwormhole {
using tunnel::WebSocketClient;

namespace {

// The host is kept without IPv6 brackets, the port is empty when the URL gives none, and target
// starts with the "/" or "?" that ended the host part.
struct Parsed {
  std::string scheme, host, port, target;
};

Result<Parsed> parse(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return Failf("parse \"{}\": missing protocol scheme", url);
  Parsed p;
  for (char c : url.substr(0, colon)) p.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 3);
  auto slash = rest.find_first_of("/?");
  std::string_view hostport = rest.substr(0, slash);
  p.target = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (hostport.empty()) return Failf("parse \"{}\": missing host", url);
  if (hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return Failf("parse \"{}\": missing ']' in host", url);
    p.host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') p.port = std::string(hostport.substr(close + 2));
  } else {
    auto c = hostport.rfind(':');
    p.host = std::string(hostport.substr(0, c));
    if (c != std::string_view::npos) p.port = std::string(hostport.substr(c + 1));
  }
  // An empty port, as in "host:", passes this loop and later counts as no port at all.
  for (char c : p.port) {
    if (c < '0' || c > '9') return Failf("parse \"{}\": invalid port \":{}\" after host", url, p.port);
  }
  return p;
}

// A context callback for the length of a call; once disarmed it neither runs nor is running
// (RemoveCallback waits for one that the cancelling thread has started). Disarm without holding a
// lock that the callback takes.
class CancelHook {
 public:
  // A null ctx is accepted and registers nothing; id_ then stays 0, which disarm takes as nothing
  // to remove.
  CancelHook(const Ctx& ctx, std::function<void()> fn) : ctx_(ctx) {
    if (ctx_) id_ = ctx_->OnCancel(std::move(fn));
  }
  ~CancelHook() { disarm(); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  // Clearing id_ makes a second call harmless, so the destructor can follow an explicit disarm.
  void disarm() {
    if (ctx_ && id_) ctx_->RemoveCallback(id_);
    id_ = 0;
  }

 private:
  Ctx ctx_;
  uint64_t id_ = 0;
};

class Impl : public Signal {
 public:
  Result<> connect(const Ctx& ctx, const Parsed& p) {
    std::promise<std::string> done;
    auto fut = done.get_future();
    WebSocketClient::Target t{.tls = p.scheme == "wss", .host = p.host, .port = p.port, .hostHeader = p.host,
                              .path = p.target.empty() ? "/" : p.target, .subprotocol = "4"};
    // A colon in the host means an IPv6 literal, which needs its brackets back in the Host header:
    // "::1" with port 8080 becomes "[::1]:8080".
    if (p.host.find(':') != std::string::npos) t.hostHeader = "[" + p.host + "]";
    if (!p.port.empty()) t.hostHeader += ":" + p.port;
    // Filled in after the header is built, so a default port is dialled but doesn't appear in the
    // header.
    if (p.port.empty()) t.port = t.tls ? "443" : "80";
    // The handler refers to a local promise, which is valid because this function stays in
    // fut.get() until the handler has set the value.
    ws_.Dial(std::move(t), [&done](std::optional<WebSocketClient::Step> failed, std::string error) {
      done.set_value(failed ? std::move(error) : std::string());
    });
    // The end of ctx cuts the attempt short: closing the socket fails whatever step is running.
    CancelHook cut(ctx, [this] { ws_.CloseSocket(); });
    std::string err = fut.get();
    // Must come before the result is used: from here on, a late end of ctx can no longer close the
    // socket under an established connection.
    cut.disarm();
    // Checked before the dial's own error, since a socket closed by the hook fails with a text
    // that hides the real cause. A dial that succeeded just as ctx ended is reported as ended too.
    if (ctx && ctx->Err()) return std::unexpected(*ctx->Err());
    if (!err.empty()) return Failf("websocket: dial: {}", err);
    ws_.Start(
        [this](std::string m) {
          {
            std::lock_guard lk(mu_);
            inbox_.push_back(std::move(m));
          }
          cv_.notify_all();
        },
        [this](const WebSocketClient::End& end) {
          std::lock_guard lk(mu_);
          if (end.closed) {
            closeCode_ = end.closeCode;
            // The peer's watcher closes with 4009 "cancelled" when its side was cancelled, and
            // the server passes that on.
            if (closeCode_ == 4009 && end.closeReason == "cancelled") {
              readErr_ = Error(std::string(kPeerCancelled));
            } else {
              readErr_ = Error(fmt::format("websocket: close {}: {}", closeCode_, end.closeReason));
            }
          } else {
            readErr_ = Error(fmt::format(
                "the signalling server closed the connection ({}); check that it is running and try again", end.error));
          }
          cv_.notify_all();
        });
    return Ok();
  }

  // Queued messages come first, then the connection's error, then the error of ctx, so what
  // arrived before a close can still be read. The connection's error stays set and answers each
  // later read on an empty queue.
  Result<std::string> Read(const Ctx& ctx) override {
    // Registered before taking the lock: an ended ctx runs the callback at once, on this thread.
    CancelHook wake(ctx, [this] {
      { std::lock_guard l(mu_); }
      // Passing through the mutex first keeps this wake-up from being lost: a reader that has just
      // found its condition false is then already waiting.
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !inbox_.empty() || readErr_ || (ctx && ctx->Done()); });
    // disarm waits for a running callback, and that callback takes mu_; keeping the lock here
    // would deadlock.
    lk.unlock();
    wake.disarm();
    lk.lock();
    if (!inbox_.empty()) {
      std::string m = std::move(inbox_.front());
      inbox_.pop_front();
      return m;
    }
    if (readErr_) return std::unexpected(*readErr_);
    // With a single reader, an empty queue and no connection error mean that only the end of ctx
    // can have ended the wait, so ctx is not null here.
    return std::unexpected(*ctx->Err());
  }

  Result<> Write(std::string message) override {
    std::promise<std::string> done;
    auto fut = done.get_future();
    // Only a non-empty error text counts as failure; the handler's first argument is ignored.
    ws_.Send(std::move(message), [&done](bool, std::string error) { done.set_value(std::move(error)); });
    std::string err = fut.get();
    if (!err.empty()) return Failf("websocket: write: {}", err);
    return Ok();
  }

  void Post(std::string message) override { ws_.Send(std::move(message), nullptr); }

  void Close(int code, std::string reason) override {
    ws_.Close(static_cast<uint16_t>(code), std::move(reason), std::nullopt, nullptr);
  }

  // Stays 0 until a close with a code is recorded; a connection that breaks without one leaves it
  // at 0 and sets only readErr_.
  int CloseCode() const override {
    std::lock_guard lk(mu_);
    return closeCode_;
  }

 private:
  // Guards inbox_, readErr_ and closeCode_, which the client's handlers write and callers read.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::optional<Error> readErr_;
  int closeCode_ = 0;
  // Last: it is destroyed first, so its I/O thread has stopped before the members above go.
  WebSocketClient ws_;
};

}  // namespace

Result<std::string> SignalURL(std::string_view serverURL, const std::string& slot) {
  auto p = TRY(parse(serverURL));
  const std::string scheme = (p.scheme == "http" || p.scheme == "ws") ? "ws" : "wss";
  std::string url(serverURL);
  url = scheme + url.substr(url.find("://"));
  if (!slot.empty()) {
    // The digits go right behind the path; the query, if any, stays behind them.
    const size_t start = url.find("://") + 3;
    size_t q = url.find('?', start);
    std::string head = q == std::string::npos ? url : url.substr(0, q);
    std::string tail = q == std::string::npos ? "" : url.substr(q);
    // The search begins behind "://", as its slashes would otherwise pass for a path.
    if (head.find('/', start) == std::string::npos) head += '/';
    url = head + slot + tail;
  }
  return url;
}

Result<std::unique_ptr<Signal>> Signal::Connect(const Ctx& ctx, const std::string& url) {
  auto p = TRY(parse(url));
  // http and https are refused here, so a server's web address has to go through SignalURL first.
  if (p.scheme != "wss" && p.scheme != "ws") return Failf("websocket: bad scheme \"{}\"", p.scheme);
  auto s = std::make_unique<Impl>();
  TRY(s->connect(ctx, p));
  return std::unique_ptr<Signal>(std::move(s));
}

}  // namespace zorv::wormhole::webwormhole
