#include "receive/recv_driver_tunnel.hpp"

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "base/log.hpp"
#include "webdav/dav_tunnel_scheme.hpp"
#include "look/i18n.hpp"
#include "models/models.hpp"
#include "core/platform.hpp"
#include "prefs/prefs.hpp"
#include "receive/recv_driver.hpp"
#include "receive/recv_controller.hpp"
#include "receive/recv_tab.hpp"
#include "core/shell_env.hpp"
#include "widgets/widget_state.hpp"
#include "webdav/web_services.hpp"

namespace zorv::app {
namespace {

namespace starters = wormhole::starters;
using starters::TunnelMode;

// The own server as it was at the press: the tunnel borrows its address and gives it back.
struct OwnServer {
  std::string addr, root;
  bool tls = false;
  std::vector<std::string> certAddresses;
};

struct TunnelRecvRun {
  QPointer<RecvTab> tab;
  std::shared_ptr<RecvList> list;
  std::shared_ptr<RecvCancels> cancels;
  std::shared_ptr<std::atomic<int>> threads;  // the controller's count of receive threads
  Ctx recvCancel;
  TunnelMode mode;
  std::string code, mailbox, transit, relay;
  OwnServer server;
  bool magic() const { return mode == TunnelMode::MagicWormhole; }
  const char* name() const { return magic() ? "wormhole" : "webwormhole"; }
};

void postTunnelStatus(const QPointer<RecvTab>& tab, const std::string& text) {
  app::postStatus(tab, QString::fromStdString(text));
}

void cleanUp(const TunnelRecvRun& run) {
  run.cancels->setTunnelCancel({});
  if (!run.recvCancel->Done()) run.recvCancel->Cancel();
  clearTunnelScheme();
  davServer().NotifyProxyState(false);
  davServer().DisableTCPForwarding();
  caffeinate(-1);
  QPointer<RecvTab> tab = run.tab;
  std::shared_ptr<RecvList> list = run.list;
  runOnMain([tab, list, threads = run.threads] {
    if (!tab) return;
    tab->showIdle(false);
    tab->lockInputs(false);
    if (list) list->rescanRecv();
    tab->selectRecvTab();
    LOG_WARN("receive threads {}", threads->load());
  });
  // The same address, root and TLS as before the tunnel: a server that had TLS on the panel's
  // address never comes back on it in plain HTTP.
  // At shutdown the server is being stopped for good.
  const OwnServer& s = run.server;
  if (!appCtx()->Done()) (void)davServer().Start(s.addr, s.root, s.tls, s.certAddresses);
}

void runTunnelRecv(TunnelRecvRun run) {
  ++*run.threads;
  const char* name = run.name();
  if (auto r = davServer().Stop(); !r) LOG_DEBUG("WebDAV stop: {}", r.error());
  Ctx ctx = Context::WithCancel(appCtx());
  run.cancels->setTunnelCancel([ctx] { ctx->Cancel(); });
  caffeinate(+1);

  auto joined = run.magic()
                    ? starters::startWormholeReceiver(ctx, run.code, run.mailbox, run.transit, run.server.addr)
                    : starters::startWebWormholeReceiver(ctx, run.code, run.relay, "", run.server.addr);
  if (!joined) {
    LOG_ERROR("{} receiver: {}", name, joined.error());
    postTunnelStatus(run.tab, ctx->Done() ? lp("Receive cancelled.") : joined.error().text());
    ctx->Cancel();
    cleanUp(run);
    --*run.threads;
    return;
  }
  starters::WormholeTunnelPtr tunnel = *joined;
  postTunnelStatus(run.tab, lp(run.magic() ? "Connected via magic-wormhole" : "Connected via webwormhole"));
  // The panel's link and client take the peer's scheme, not this instance's TLS setting.
  probeTunnelScheme(tunnel->ctx, run.server.addr);
  davServer().NotifyProxyState(true);

  // The first of: the tunnel or the peer went away, Cancel, shutdown.
  Ctx any = Context::WithCancel(tunnel->ctx);
  uint64_t onCancel = run.recvCancel->OnCancel([any] { any->Cancel(); });
  uint64_t onApp = appCtx()->OnCancel([any] { any->Cancel(); });
  any->Wait();
  run.recvCancel->RemoveCallback(onCancel);
  appCtx()->RemoveCallback(onApp);
  bool peerLeft = !run.recvCancel->Done() && !appCtx()->Done();
  // A status that still says "Connected" after the peer has gone would mislead; a peer that went
  // silent (killed, or its link gone) is told as such.
  if (peerLeft) {
    auto cause = tunnel->tunnel ? tunnel->tunnel->session()->EndCause() : std::nullopt;
    postTunnelStatus(run.tab, cause ? cause->text() : lp("Send cancelled."));
  }

  if (auto r = tunnel->Close(); !r) LOG_DEBUG("{} close: {}", name, r.error());
  ctx->Cancel();
  cleanUp(run);
  --*run.threads;
}

}  // namespace

std::string tunnelTransitRelay() {
  std::string pass = shellEnv().envPass;
  if (pass.empty()) pass = prefs().Secret(pref::relayPassword);
  if (pass.empty()) pass = models::DefaultRelayPassword;
  return starters::resolveTransit(pass);
}

void RecvController::startTunnel(TunnelMode mode, const std::string& code, const std::string& relayAddress) {
  bool magic = mode == TunnelMode::MagicWormhole;
  OwnServer server{davServer().Addr(), davServer().Root(), davServer().UsesTLS(), davServer().CertAddresses()};
  if (server.addr.empty() || !davServer().IsActive()) {
    tab_->notice(lpq(magic ? "Use WebDAV for magic-wormhole relay" : "Use WebDAV for webwormhole relay"));
    return;
  }
  TunnelRecvRun run{tab_, tab_->list(), cancels_, threads_, nullptr, mode, code, "", "", relayAddress, std::move(server)};
  if (magic && relayAddress != "ws:") {
    // Exactly "ws:" means the client's own defaults, whatever the password setting holds.
    run.mailbox = starters::resolveMailboxURL(relayAddress);
    run.transit = tunnelTransitRelay();
  }
  transferStartToggle();
  run.recvCancel = recvCancel();
  tab_->lockInputs(true, davServer().IsActive());
  zorvApp().tasks().Spawn([run = std::move(run)]() mutable { runTunnelRecv(std::move(run)); });
}

}  // namespace zorv::app
