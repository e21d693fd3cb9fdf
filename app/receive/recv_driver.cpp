#include "receive/recv_driver.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <QApplication>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "base/error_texts.hpp"
#include "base/log.hpp"
#include "comm/comm.hpp"
#include "widgets/file_row.hpp"
#include "look/i18n.hpp"
#include "log/log_sink.hpp"
#include "starters/starters.hpp"
#include "models/models.hpp"
#include "prefs/options_file.hpp"
#include "prefs/prefs.hpp"
#include "receive/recv_driver_tunnel.hpp"
#include "receive/recv_list.hpp"
#include "receive/recv_controller.hpp"
#include "receive/recv_tab.hpp"
#include "widgets/send_queue_rows.hpp"
#include "core/shell_env.hpp"
#include "files/staging.hpp"
#include "files/symlink.hpp"
#include "codes/totp_row.hpp"
#include "web/server.hpp"
#include "widgets/toast.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {

using wormhole::starters::TunnelMode;

void receiveResult(const std::shared_ptr<RecvRun>& run, const Result<>& result) {
  std::string name = run->currentName();
  std::string text;
  if (result) {
    // The end of the list, as the sender names it; not the file the monitor's last look saw.
    if (run->client) {
      if (std::string closing = closingName(run->client->FilesToTransfer()); !closing.empty()) name = closing;
    }
    text = fmt::format("{}: {}", lp("Received"), name);
  } else {
    // The user's cancel ends a receive however the engine's connection happened to fail.
    bool cancelled = run->cancel && run->cancel->Done();
    std::string err = cancelled || endedByPeerOrCancel(result.error()) ? lp("Send cancelled.") : result.error().text();
    text = fmt::format("receive: {}", err);
    LOG_ERROR("{}", text);
  }
  run->resultShown->store(true);
  if (run->tab) run->tab->setStatus(QString::fromStdString(text));
}

}  // namespace

void markPartial(const RecvRun& run, const std::string& partial) {
  std::set<std::string> marks = partialSet(prefs().get(pref::deleteFile));
  if (run.client)
    for (const auto& f : run.client->FilesToTransfer()) marks.erase(pathKey(recvPathJoin(run.root, trimDotSlash(f))));
  if (!partial.empty()) marks.insert(pathKey(partial));
  // Written as the receive stops, not at a press: the log alone tells when it fails.
  reportUnstored(nullptr, prefs().set(pref::deleteFile, partialText(marks)));
}

std::string recvPathJoin(const std::string& root, const std::string& name) {
  return name.empty() ? root : joinPath(root, name);
}

Result<> writeTextItem(const std::string& path, const std::string& text) {
  std::string tmp = path + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return Failf("write {}: {}", tmp, std::strerror(errno));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Failf("rename {}: {}", path, std::strerror(errno));
  return Ok();
}

std::string RecvRun::currentName() const {
  std::lock_guard lock(mu_);
  return currentName_;
}

void RecvRun::setCurrentName(std::string name) {
  std::lock_guard lock(mu_);
  currentName_ = std::move(name);
}

bool endedByPeerOrCancel(const Error& e) {
  // A sender that gives up says the bare "refusing files" (a fault of its own follows it with
  // the cause, which the user must see).
  const std::string refused = fmt::format(": {}", kRefusingFiles);
  return e.is(kEOF) || e.is(kUnexpectedEOF) || e.is(kContextCanceled) || e.text() == kEOF ||
         e.text().ends_with(": EOF") || e.contains(kContextCanceled) || e.text() == kRefusingFiles ||
         e.text().ends_with(refused);
}

Options recvOptions(const Preferences& p, const RecvOptionInputs& in) {
  Options o;
  o.NoPrompt = true;
  o.SharedSecret = in.code;
  o.Debug = in.debug;
  o.DisableLocal = p.get(pref::disableLocal);
  // Forwarding takes the relay's second and third rooms, which extra data connections would use.
  o.NoMultiplexing = p.get(pref::disableMultiplexing) || in.serverActive || in.forwarding;
  o.NoCompress = p.get(pref::disableCompression);
  o.Curve = p.get(pref::pakeCurve);
  o.Overwrite = p.get(pref::overwrite);
  o.MulticastAddress = p.get(pref::multicastAddress);
  o.TestFlag = p.get(pref::testing);
  o.Quiet = in.noConsole;
  o.IgnoreStdin = in.noConsole;
  o.RelayPassword = in.relay.password;
  o.RelayAddress = in.relay.address;
  o.RelayAddress6 = in.relay.address6;
  o.OnlyLocal = p.get(pref::forceLocal) || (o.RelayAddress.empty() && o.RelayAddress6.empty());
  if (!o.RelayAddress.empty() && o.RelayAddress.front() == '0') {
    o.IP = o.RelayAddress.substr(1);
    o.RelayAddress.clear();
    o.RelayAddress6.clear();
    o.TestFlag = false;
  } else if (o.OnlyLocal) {
    o.RelayAddress.clear();
    o.RelayAddress6.clear();
    o.TestFlag = false;
  }
  return o;
}

void RecvOutput::Output(std::string_view text) {
  std::lock_guard lock(mu_);
  text_.append(text);
}

std::string RecvOutput::take() {
  std::lock_guard lock(mu_);
  return std::exchange(text_, {});
}

void runRecvWorker(std::shared_ptr<RecvRun> run) {
  ++*run->threads;
  // The engine writes below the working directory: this thread's own, never the process's.
  Result<> result = enterFolderOnThisThread(run->root);
  if (result) {
    LOG_DEBUG("change to {}: <nil>", run->root);
    result = run->client->Receive();
  } else {
    LOG_ERROR("zorv: {}", result.error());
    run->engineCtx->Cancel();
  }
  if (std::string text = run->output ? run->output->take() : ""; result && !text.empty()) {
    // A text lands as the text item the Send tab would have made of it.
    std::string name = hashToFilename(text);
    std::string path = joinPath(run->root, name);
    if (auto w = writeTextItem(path, text); !w) {
      LOG_ERROR("{}", w.error());
      result = std::unexpected(w.error());
    }
    run->setCurrentName(name);
  } else if (run->currentName().empty() && run->client) {
    // A receive over before the monitor's first look still names what it received, and one that
    // failed that soon (a small disk fills in milliseconds) the file it stopped in, which must be
    // marked partial.
    auto files = run->client->FilesToTransfer();
    int n = run->client->FilesToTransferCurrentNum();
    if (result && !files.empty()) {
      run->setCurrentName(trimDotSlash(files.back()));
    } else if (!result && n >= 0 && static_cast<size_t>(n) < files.size()) {
      run->setCurrentName(trimDotSlash(files[n]));
    }
  }
  // Marked here, not on the GUI thread: a receive that the window's closing ends has no GUI left
  // to run it, and its partial file must stay marked for the next start.
  std::string name = run->currentName();
  markPartial(*run, !result && !name.empty() ? recvPathJoin(run->root, name) : "");
  runOnMain([run, result] { receiveResult(run, result); });
  run->done->Cancel();
  --*run->threads;
}

void RecvController::downloadClicked() {
  if (!tab_) return;
  auto secret = checkDownload();
  if (!secret) return;
  if (auto [mode, relaySetting] = chooseMode(); mode != TunnelMode::None) return startTunnel(mode, *secret, relaySetting);
  if (auto prepared = prepareEnvironment(*secret)) startReceive(std::move(*prepared));
}

std::optional<std::string> RecvController::checkDownload() {
  tab_->clearStatus();
  if (web::davServer.IsLocal()) {
    LOG_ERROR("WebDav IsLocal");
    tab_->notice(QStringLiteral("WebDav IsLocal"));
    return std::nullopt;
  }
  if (auto err = tab_->validateCode()) {
    LOG_ERROR("no receive code entered");
    tab_->notice(lpq(kShortSecret));
    return std::nullopt;
  }
  std::string secret = tab_->codePhrase().toStdString();
  auto wall = std::chrono::system_clock::now();
  if (tab_->totpOn()) {
    tab_->showTotp(QString::fromStdString(totp(secret, wall)));
    auto derived = totpSecret(secret, wall);
    if (!derived) {
      LOG_ERROR("{}", derived.error());
      return std::nullopt;
    }
    secret = *derived;
  }
  return secret;
}

std::pair<TunnelMode, std::string> RecvController::chooseMode() const {
  // The scheme of the relay address decides, the same rule on both sides; ZORV_RELAY is an
  // engine relay and never selects a tunnel.
  std::string relaySetting = prefs().get(pref::relayAddress);
  return {wormhole::starters::tunnelMode(relaySetting), relaySetting};
}

std::optional<RecvController::Prepared> RecvController::prepareEnvironment(const std::string& secret) {
  std::string root = recvPath();
  if (::access(root.c_str(), W_OK | X_OK) != 0) {
    std::string err = std::strerror(errno);
    LOG_ERROR("zorv: chdir {}: {}", root, err);
    tab_->notice(lpqf(kRecvFolderUnwritable, root, err));
    return std::nullopt;
  }

  // The engine's proxy and DNS switches are process-wide: set here, on the GUI thread, before
  // the client is made.
  RelayDefaults relay = def(qApp);
  comm::SetSocks5ProxyURL(relay.socks5);
  comm::SetConnectProxyURL(relay.connect);
  std::string level = debugString();
  RecvOptionInputs in{secret, level == "debug" || level == "trace", shellEnv().noConsole, web::davServer.IsActive(),
                      web::davServer.IsTCPForwardingActive(), relay};
  Options options = recvOptions(prefs(), in);
  Ctx engineCtx = Context::WithCancel(appCtx());
  models::UseInternalDNS = prefs().get(pref::internalDns);
  auto client = NewCtx(engineCtx, options);
  if (!client) {
    engineCtx->Cancel();
    LOG_ERROR("zorv: {}", client.error());
    tab_->toast(QString::fromStdString(client.error().text()));
    return std::nullopt;
  }
  log::SetLevel(level.empty() ? "info" : level);
  LOG_DEBUG("zorv client created");
  return Prepared{root, std::move(options), engineCtx, *client};
}

void RecvController::startReceive(Prepared prepared) {
  reportUnstored(tab_, rememberTransfer(prefs(), false, prepared.options));

  transferStartToggle();
  tab_->lockInputs(true, web::davServer.IsActive() || web::davServer.IsTCPForwardingActive());

  auto run = std::make_shared<RecvRun>();
  run->tab = tab_;
  run->list = tab_->list();
  run->root = prepared.root;
  run->client = prepared.client;
  run->unpack = unpackRule();
  run->client->SetUnpackRule(run->unpack);
  run->output = std::make_shared<RecvOutput>();
  run->client->SetConsole(run->output);
  run->engineCtx = prepared.engineCtx;
  run->cancel = recvCancel();
  run->done = Context::WithCancel(Context::Background());
  run->overall = tab_->overallProgress();
  run->status = tab_->statusReporter(run->resultShown);
  run->threads = threads_;
  zorvApp().tasks().Spawn([run] { runRecvMonitor(run); });
  zorvApp().tasks().Spawn([run] { runRecvWorker(run); });
  LOG_WARN("receive threads {}", threads_->load() + 2);
}

}  // namespace zorv::app
