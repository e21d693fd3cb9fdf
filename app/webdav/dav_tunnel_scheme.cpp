#include "webdav/dav_tunnel_scheme.hpp"

#include <chrono>
#include <mutex>

#include "base/log.hpp"
#include "core/app.hpp"
#include "web/dav_client.hpp"

namespace zorv::app {
namespace {

// The tunnel's forwarder may still be starting to listen when the join returns.
constexpr auto kProbeFor = std::chrono::seconds(10);
constexpr auto kProbePause = std::chrono::milliseconds(100);

// What the latest probe found (nothing before one or after a forget), kept by the App.
struct ProbedScheme {
  std::mutex mu;
  std::optional<bool> tls;
};
ProbedScheme& probed() { return zorvApp().part<ProbedScheme>(); }

bool answers(const Ctx& ctx, const std::string& scheme, const std::string& address) {
  auto url = web::ParseDavURL(scheme + "://" + address + "/");
  return url && web::WebDAVClient(std::chrono::seconds(5)).CheckConnection(*url, ctx);
}

}  // namespace

void probeTunnelScheme(const Ctx& ctx, const std::string& address) {
  bool tls = false;
  auto end = std::chrono::steady_clock::now() + kProbeFor;
  for (;;) {
    // A TLS handshake with a plain server fails at once; a plain request to a TLS server too.
    if (answers(ctx, "https", address)) {
      tls = true;
      break;
    }
    if (answers(ctx, "http", address)) break;
    if (std::chrono::steady_clock::now() >= end || ctx->WaitFor(kProbePause)) {
      LOG_DEBUG("tunnel scheme: no answer from {}, taking http", address);
      break;
    }
  }
  LOG_DEBUG("tunnel scheme: {} on {}", tls ? "https" : "http", address);
  auto& p = probed();
  std::lock_guard g(p.mu);
  p.tls = tls;
}

void clearTunnelScheme() {
  auto& p = probed();
  std::lock_guard g(p.mu);
  p.tls.reset();
}

std::optional<bool> tunnelServesTLS() {
  auto& p = probed();
  std::lock_guard g(p.mu);
  return p.tls;
}

}  // namespace zorv::app
