#include "send/send_tunnel.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "core/app_state.hpp"
#include "base/log.hpp"
#include "look/i18n.hpp"
#include "core/platform.hpp"
#include "prefs/prefs.hpp"
#include "receive/recv_driver.hpp"
#include "send/send_driver.hpp"
#include "send/send_monitor.hpp"
#include "send/send_controller.hpp"
#include "send/send_tab.hpp"
#include "codes/share_link.hpp"
#include "starters/starters.hpp"
#include "widgets/toast.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {

namespace starters = wormhole::starters;

// What the run needs of the tab; the tab may be rebuilt (and this one gone) while it runs.
struct TunnelSendRun {
  QPointer<SendTab> tab;
  std::shared_ptr<SendQueue> queue;
  std::shared_ptr<CancelChannelSlot> sendCancel;
  std::shared_ptr<CancelFuncSlot> tunnelCancel;
  TunnelSendRequest req;
  bool magic() const { return req.kind == TunnelSendRequest::Kind::MagicWormhole; }
  const char* name() const { return magic() ? "wormhole" : "webwormhole"; }
};

void tunnelStartView(SendTab& t) {
  t.lockInputs(sendWebHooks().isRemote(), t.panelShown());
  t.setStatus(lpq("Have them press the Download now"));
}

void publishCode(const QPointer<SendTab>& tab, const std::string& code) {
  runOnMain([tab, code] {
    // Both tabs' code entries follow the preference.
    reportUnstored(tab, prefs().set(pref::secret, code));
    setClipboard(qApp);
    if (tab) tab->toast(QString::fromStdString(code));
  });
}

// The tunnel context has ended when the user cancelled; anything else is the step's own error.
void failureLabel(const QPointer<SendTab>& tab, const Ctx& ctx, const Error& err) {
  std::string text = ctx->Done() ? lp("Send cancelled.") : err.text();
  runOnMain([tab, text] {
    if (tab) tab->setStatus(QString::fromStdString(text));
  });
}

void cleanUp(const TunnelSendRun& run, bool keepAwake) {
  run.tunnelCancel->clear();
  run.sendCancel->closeCurrent();
  SendWebHooks web = sendWebHooks();
  web.disableForwarding();
  web.stopListeners();
  if (keepAwake) caffeinate(-1);
  returnSendTabToIdle(run.tab, run.queue, web, false);
}

void runTunnelSend(TunnelSendRun run) {
  const char* name = run.name();
  Ctx ctx = Context::WithCancel(appCtx());
  run.tunnelCancel->set([ctx] { ctx->Cancel(); });

  auto started = run.magic()
                     ? starters::startWormholeSender(ctx, run.req.codePhrase, run.req.mailbox, run.req.transit, "")
                     : starters::startWebWormholeSender(ctx, run.req.relay, "");
  if (!started) {
    LOG_ERROR("{} sender: {}", name, started.error());
    failureLabel(run.tab, ctx, started.error());
    ctx->Cancel();
    cleanUp(run, false);
    return;
  }
  starters::WormholeTunnelPtr handle = started->tunnel;
  auto closeHandle = [&] {
    if (auto r = handle->Close(); !r) LOG_DEBUG("{} close: {}", name, r.error());
  };
  // A Magic Wormhole sender keeps the typed code; a WebWormhole sender always gets a new one.
  if (!run.magic() || started->code != run.req.codePhrase) publishCode(run.tab, started->code);

  LOG_DEBUG("[{}] waiting for the peer", name);
  auto connected = started->connect();
  if (!connected) {
    LOG_ERROR("{} connect: {}", name, connected.error());
    failureLabel(run.tab, ctx, connected.error());
    closeHandle();
    ctx->Cancel();
    cleanUp(run, false);
    return;
  }
  handle->tunnel = *connected;
  caffeinate(+1);

  LOG_DEBUG("[{}] calling Serve localAddr={}", name, run.req.serverAddress);
  Result<> served = handle->tunnel->Serve(handle->ctx, run.req.serverAddress);
  bool ownCancel = ctx->Done();
  if (!served && !ownCancel) LOG_ERROR("{} tunnel serve: {}", name, served.error());
  if (!ownCancel) {
    // The receiver closed its end or the tunnel broke: the label must not go on asking the peer
    // to press Download.
    std::string text = !served && !endedByPeerOrCancel(served.error()) ? served.error().text() : lp("Receive cancelled.");
    // A receiver that went silent (killed, or its link gone) is told as such.
    if (auto cause = handle->tunnel->session()->EndCause()) text = cause->text();
    QPointer<SendTab> tab = run.tab;
    runOnMain([tab, text] {
      if (tab) tab->setStatus(QString::fromStdString(text));
    });
  }
  closeHandle();
  ctx->Cancel();
  cleanUp(run, true);
}

}  // namespace

Result<> startTunnelSend(SendTab& t, const SendController& c, const TunnelSendRequest& request) {
  TunnelSendRun run{&t, t.queue(), c.sendCancel(), c.tunnelCancel(), request};
  sendRunningState(run.tab, *run.sendCancel);
  QPointer<SendTab> tab = run.tab;
  runOnMain([tab] {
    if (tab) tunnelStartView(*tab);
  });
  startCountedSendTask([run = std::move(run)]() mutable { runTunnelSend(std::move(run)); });
  return Ok();
}

}  // namespace zorv::app
