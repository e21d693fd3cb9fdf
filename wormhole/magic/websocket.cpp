/*
 * Wraps the callback-driven tunnel::WebSocketClient in blocking calls: Dial, Write and Close each
 * hand it a callback that fulfils a promise on their own stack, then wait for that promise. Dial
 * splits the URL, ties the connection to the context and runs the handshake; Start then passes
 * messages and the final failure to the caller's callbacks. They share one Impl, which a cancelled
 * context reaches through a weak pointer to close the socket.
 */
#include "websocket.hpp"

#include <future>

#include <fmt/format.h>

#include "ctx_wait.hpp"
#include "net/net.hpp"
#include "tunnel/websocket_client.hpp"

namespace zorv::wormhole::magic {

constexpr size_t kMaxMessage = 1 << 20;

// The destructor takes the cancel callback off the context while client still exists, so a
// longer-lived context keeps no stale entry.
struct WebSocket::Impl {
  tunnel::WebSocketClient client;
  Ctx ctx;
  uint64_t ctxCallback = 0;

  ~Impl() {
    if (ctx) ctx->RemoveCallback(ctxCallback);
  }
};

namespace {

struct ParsedURL {
  bool tls = false;
  std::string host, port, target;
};

// After the scheme is cut off, h:4000/v1 gives host h, port 4000 and target /v1; a plain h gives
// target / and the scheme's usual port.
Result<ParsedURL> parseURL(std::string_view url) {
  ParsedURL out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    rest = url.substr(6);
    out.tls = true;
  } else {
    return Failf("unsupported WebSocket URL {:?}: the scheme must be ws or wss", std::string(url));
  }
  size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (hostport.empty()) return Failf("WebSocket URL {:?} has no host", std::string(url));
  // A colon marks a port only if it is the sole one or the host is bracketed: h:80 and [::1]:80
  // have ports, while [::1] and a bare ::1 have none.
  bool hasPort = hostport.back() != ']' && hostport.find(':') != std::string_view::npos &&
                 (hostport.front() == '[' || hostport.find(':') == hostport.rfind(':'));
  if (hasPort) {
    auto hp = net::SplitHostPort(hostport);
    if (!hp) return std::unexpected(hp.error());
    out.host = hp->first;
    out.port = hp->second;
  } else {
    out.host = std::string(hostport);
    if (out.host.size() > 1 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
    out.port = out.tls ? "443" : "80";
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Ctx& ctx, std::string_view url) {
  ParsedURL u = TRY(parseURL(url));
  auto impl = std::make_shared<Impl>();
  impl->ctx = ctx;
  if (ctx) {
    // A shared pointer here would let the context keep Impl alive, and the destructor that removes
    // the callback would not run.
    std::weak_ptr<Impl> weak = impl;
    impl->ctxCallback = ctx->OnCancel([weak] {
      if (auto p = weak.lock()) p->client.CloseSocket();
    });
  }
  bool defaultPort = u.port == (u.tls ? "443" : "80");
  tunnel::WebSocketClient::Target t{.tls = u.tls,
                                    .host = u.host,
                                    .port = u.port,
                                    .hostHeader = defaultPort ? u.host : net::JoinHostPort(u.host, u.port),
                                    .path = u.target,
                                    // Mailbox messages are a few hundred bytes; a server cannot make
                                    // us buffer more than this.
                                    .maxMessage = kMaxMessage};
  // The callback refers to this local promise, so the function must not return before fut.get()
  // has its result.
  std::promise<Result<>> done;
  auto fut = done.get_future();
  using Step = tunnel::WebSocketClient::Step;
  impl->client.Dial(std::move(t), [&done, host = u.host](std::optional<Step> failed, std::string error) {
    if (!failed) return done.set_value(Ok());
    switch (*failed) {
      case Step::kLookup: return done.set_value(Failf("lookup {}: {}", host, error));
      case Step::kServerName: return done.set_value(Fail("TLS: cannot set the server name"));
      case Step::kTLS: return done.set_value(Failf("TLS handshake: {}", error));
      default: return done.set_value(Fail(std::move(error)));
    }
  });
  auto r = fut.get();
  if (!r) {
    // Cancelling closes the socket, which makes the dial fail with a mere socket error; the
    // context's error names the real cause.
    if (Ended(ctx)) return std::unexpected(EndedError(ctx));
    return std::unexpected(r.error());
  }
  // The context may also end just as the handshake succeeds; impl then goes out of scope here
  // instead of being handed out.
  if (Ended(ctx)) return std::unexpected(EndedError(ctx));
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

WebSocket::~WebSocket() = default;

void WebSocket::Start(OnMessage onMessage, OnEnd onEnd) {
  impl_->client.Start(std::move(onMessage), [onEnd = std::move(onEnd)](const tunnel::WebSocketClient::End& end) {
    if (!onEnd) return;
    // A server going down says so in its close frame ("going away"), which the socket's own error
    // right after it would hide.
    if (end.closed && end.closeCode != 0) {
      std::string text = fmt::format("it sent close {}", end.closeCode);
      if (!end.closeReason.empty()) text += fmt::format(" \"{}\"", end.closeReason);
      return onEnd(Error(text));
    }
    onEnd(Error(end.error));
  });
}

Result<> WebSocket::Write(std::string text) {
  std::promise<Result<>> done;
  auto fut = done.get_future();
  // A refused message was not accepted for sending and is reported as closed; otherwise an empty
  // error text means success.
  impl_->client.Send(std::move(text), [&done](bool refused, std::string error) {
    if (refused) return done.set_value(Fail(std::string(net::kClosed)));
    done.set_value(error.empty() ? Ok() : Result<>(Fail(std::move(error))));
  });
  return fut.get();
}

void WebSocket::Close() {
  std::promise<void> done;
  auto fut = done.get_future();
  impl_->client.Close(1000, {}, std::chrono::seconds(5), [&done] { done.set_value(); });
  fut.wait();
}

}  // namespace zorv::wormhole::magic
