/*
 * Takes a Send press from its checks to a running transfer. The relay address picks the mode: two
 * kinds go to a tunnel that serves the web server, the rest to the engine. For the engine, the GUI
 * thread captures the tab's state in an EngineSend, a worker builds the file list and the client
 * from it, and two further tasks send and monitor, sharing a SendOutcome and a done context.
 * Workers change the tab only by posting to the GUI thread. Packing folders depends on the
 * process's current folder, so a lock is held from the press until the list is built.
 */
#include "send/send_driver.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "core/app_state.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "comm/comm.hpp"
#include "look/i18n.hpp"
#include "log/log_sink.hpp"
#include "magic/relay_settings.hpp"
#include "models/models.hpp"
#include "prefs/options_file.hpp"
#include "prefs/prefs.hpp"
#include "receive/recv_driver_tunnel.hpp"
#include "prefs/relay_defaults.hpp"
#include "send/send_monitor.hpp"
#include "widgets/send_queue_rows.hpp"
#include "send/send_controller.hpp"
#include "send/send_tab.hpp"
#include "send/send_tunnel.hpp"
#include "core/shell_env.hpp"
#include "files/staging.hpp"
#include "files/symlink.hpp"
#include "widgets/toast.hpp"
#include "codes/totp.hpp"
#include "codes/totp_row.hpp"
#include "widgets/widget_state.hpp"
#include "zorv/client.hpp"

namespace zorv::app {
namespace {

constexpr char kSep = std::filesystem::path::preferred_separator;
constexpr auto kCdLockWait = std::chrono::seconds(30);

// What the Send press captured on the GUI thread, for the worker.
struct EngineSend {
  // Tested on the GUI thread before each use, since the tab may be closed while the send goes on.
  QPointer<SendTab> tab;
  std::shared_ptr<SendQueue> queue;
  std::shared_ptr<CancelChannelSlot> cancelSlot;
  QueuePaths paths;
  std::string code;
  // lockTaken means that the folder lock passed to the worker, which must release it.
  bool totpOn = false, panelShown = false, zip = false, lockTaken = false;
};

void postNotice(const QPointer<SendTab>& tab, const std::string& text) {
  runOnMain([tab, t = QString::fromStdString(text)] {
    if (tab) tab->notice(t);
  });
}

void postToast(const QPointer<SendTab>& tab, const std::string& text) {
  runOnMain([tab, t = QString::fromStdString(text)] {
    if (tab) tab->toast(t);
  });
}

void engineStartView(SendTab& t, bool panelShown) {
  t.lockInputs(sendWebHooks().isRemote(), panelShown);
  // Works on a snapshot of the rows and passes over empty ones.
  for (auto& [path, row] : t.queue()->rows().snapshot())
    if (row) row->setActionVisible(false);
}

// The engine's file list of the press; nullopt (the user told why) when nothing can be sent.
std::optional<FilesInfo> fileList(const EngineSend& s, bool git, const std::vector<std::string>& exclusions) {
  // A forwarding send carries one placeholder and scans nothing. The folder lock is never taken
  // with the panel shown, so returning here leaves none held.
  if (s.panelShown) return FilesInfo{{placeholderEntry()}, {}, 0};
  auto info = GetFilesInfo(s.paths.send, s.zip, git, exclusions);
  // Released before the result is looked at, so a failed scan also lets the next send in. The scan
  // itself must run under the lock because it may pack folders relative to the current folder.
  if (s.lockTaken) {
    if (shellEnv().cdLockWait) {
      LOG_DEBUG("ZORV_CD_LOCK {}", true);
      appCtx()->WaitFor(kCdLockWait);
    }
    unlockCd();
  }
  if (!info) {
    postToast(s.tab, info.error().text());
    return std::nullopt;
  }
  if (info->files.empty()) {
    postNotice(s.tab, lp("Pick a file to send"));
    return std::nullopt;
  }
  // Everything found may still be excluded or taken out of the queue by the user, hence the second
  // test for an empty list.
  FilesInfo kept = filter(std::move(*info), exclusions, s.paths.allowed);
  if (kept.files.empty()) {
    postNotice(s.tab, lp("Pick a file to send"));
    return std::nullopt;
  }
  return kept;
}

// Runs on a worker. Every early return comes before sendRunningState, so a send that fails to
// start never puts the tab into its running state.
void engineSendWorker(EngineSend s) {
  Preferences& p = prefs();
  bool git = p.get(pref::git);
  std::vector<std::string> exclusions = exclude(p.get(pref::exclude));
  auto list = fileList(s, git, exclusions);
  if (!list) return;

  std::string code = s.code;
  if (s.totpOn) {
    // One reading of the clock serves both the label and the secret; two readings could fall on
    // either side of a code change and show a code that does not match.
    auto now = std::chrono::system_clock::now();
    QPointer<SendTab> tab = s.tab;
    runOnMain([tab, label = QString::fromStdString(totp(s.code, now))] {
      if (tab) tab->setOneTimeLabel(label);
    });
    auto phrase = totpSecret(s.code, now);
    if (!phrase) {
      LOG_ERROR("{}", phrase.error());
      postNotice(s.tab, phrase.error().text());
      return;
    }
    code = *phrase;
  }

  Options o = sendOptions(code, s.panelShown, s.zip);
  RelayDefaults d = def();
  // The proxies and the DNS choice are process-wide, so they are set again before each client is
  // made.
  comm::SetSocks5ProxyURL(d.socks5);
  comm::SetConnectProxyURL(d.connect);
  models::UseInternalDNS = p.get(pref::internalDns);

  // A child of the app's context: the end of the app stops the engine, and so does the cancel
  // function given to the monitor.
  Ctx engineCtx = Context::WithCancel(appCtx());
  auto client = NewCtx(engineCtx, o);
  if (!client) {
    engineCtx->Cancel();
    LOG_ERROR("zorv: {}", client.error());
    postToast(s.tab, client.error().text());
    return;
  }
  // Making a client sets the process's log level; the user's choice wins.
  log::SetLevel(debugString());
  LOG_DEBUG("zorv client created");
  // Stored on the worker, but a failure is shown later on the GUI thread, once the running view is
  // up.
  Result<> remembered = rememberTransfer(p, true, o);

  // Must come before the two tasks start, so that they and a Cancel press work with the renewed
  // slot.
  sendRunningState(s.tab, *s.cancelSlot);
  QPointer<SendTab> tab = s.tab;
  bool panelShown = s.panelShown;
  runOnMain([tab, panelShown, remembered] {
    if (!tab) return;
    engineStartView(*tab, panelShown);
    reportUnstored(tab, remembered);
  });

  // The send task writes the outcome and then cancels done. The monitor holds both, and shared
  // ownership lets either task finish first.
  auto outcome = std::make_shared<SendOutcome>();
  Ctx done = newCancelChannel();
  ClientPtr c = *client;
  SendMonitorJob job{tab, s.queue, s.cancelSlot, engineClientView(c), [engineCtx] { engineCtx->Cancel(); }, done,
                     outcome, panelShown, appCtx()};
  startCountedSendTask([job = std::move(job)]() mutable { runSendMonitor(std::move(job)); });
  startCountedSendTask([c, files = std::move(*list), tab, outcome, done] {
    Result<> r = c->Send(files.files, files.emptyFolders, static_cast<int>(files.folderCount));
    outcome->setResult(r);
    // A whole send names the end of its list, as the receiver does; where the monitor's last look
    // fell (a file in the middle of thousands) says nothing.
    if (r) {
      std::string closing = closingName(c->FilesToTransfer());
      // When the engine names no closing file, the last one of the list is used; a send of empty
      // folders alone has neither and keeps the name already in the outcome.
      if (closing.empty() && !files.files.empty()) closing = trimDotSlash(files.files.back());
      if (!closing.empty()) outcome->setDisplayName(closing);
    }
    runOnMain([tab, outcome] {
      std::string text = sendResultText(outcome->error(), outcome->displayName());
      if (outcome->error()) LOG_ERROR("{}", text);
      // Set even when the tab is gone, because the flag belongs to the outcome and not to the
      // view.
      outcome->resultShown->store(true);
      if (tab) tab->setStatus(QString::fromStdString(text));
    });
    // Comes last, so whoever wakes on done finds the result and the display name already set.
    done->Cancel();
  });
}

// Engine mode, from the press on the GUI thread to the worker's start.
void startEngineSend(SendTab& t, const std::shared_ptr<CancelChannelSlot>& cancelSlot) {
  // The values fill the fields in their declared order, with {} for paths, so reordering
  // EngineSend would change what lands where. zip and lockTaken start false and are set below.
  EngineSend s{&t, t.queue(), cancelSlot, {}, t.codePhrase(), t.oneTimeCodeOn(), t.panelShown()};
  if (!s.panelShown) {
    s.paths = collectQueuePaths(t.queue()->rows());
    LOG_DEBUG("filepaths {}", fmt::join(s.paths.send, " "));
    LOG_DEBUG("allowed {}", fmt::join(s.paths.allowed, " "));
    if (s.paths.send.empty()) {
      LOG_ERROR("no files ready");
      t.notice(lpq("Pick a file to send"));
      return;
    }
  }
  s.zip = prefs().get(pref::zipUnzip);
  std::string staging = stagingDir();
  // Only a zipping send with a folder in the queue needs the staging folder as current folder;
  // other sends skip the lock.
  if (s.zip && !s.panelShown && hasFolder(staging)) {
    LOG_DEBUG("hasFolders(join()) && zipfolder");
    // Tries without waiting, since this is the GUI thread and the holder may be packing for a long
    // time.
    if (!tryLockCd()) {
      // Another send is still packing its folders inside the staging folder.
      t.notice(lpq("Another send is still packing its folders: press Send again in a moment"));
      return;
    }
    s.lockTaken = true;
    LOG_DEBUG("cdLocked = true");
    std::error_code ec;
    // If the current folder cannot be read, the result is empty and differs from staging, so the
    // change is still tried.
    if (std::filesystem::current_path(ec).string() != staging) {
      std::filesystem::current_path(staging, ec);
      LOG_DEBUG("change to {}: {}", staging, ec ? ec.message() : "<nil>");
      if (ec) {
        t.toast(QString::fromStdString(ec.message()));
        // No worker will start, so the lock is released here.
        unlockCd();
        return;
      }
    }
  }
  // From here on the worker owns the lock and gives it back in fileList.
  startCountedSendTask([s = std::move(s)] { engineSendWorker(s); });
  LOG_WARN("{} send tasks running", runningSendTasks());
}

// The tunnel only carries requests to the web server, so without an active server and its address
// the user gets the mode's own hint instead.
void tunnelSend(SendTab& t, const SendController& c, TunnelSendRequest req, const char* unavailable) {
  SendWebHooks web = sendWebHooks();
  req.serverAddress = web.address();
  if (req.serverAddress.empty() || !web.serverActive()) {
    t.notice(lpq(unavailable));
    return;
  }
  if (auto r = startTunnelSend(t, c, req); !r) {
    LOG_ERROR("{}", r.error());
    t.notice(QString::fromStdString(r.error().text()));
  }
}

void sendPressed(SendTab& t, const SendController& c) {
  t.setStatus(QString());
  std::string relay = prefs().get(pref::relayAddress);
  using wormhole::magic::TunnelMode;
  TunnelMode mode = wormhole::magic::tunnelMode(relay);
  // Decided before the code phrase and the queue are checked, because this mode's request carries
  // neither.
  if (mode == TunnelMode::WebWormhole) {
    TunnelSendRequest req;
    req.kind = TunnelSendRequest::Kind::WebWormhole;
    req.relay = relay;
    return tunnelSend(t, c, std::move(req), "Use WebDAV for webwormhole relay");
  }
  if (auto err = t.checkCodePhrase()) {
    LOG_ERROR("no receive code entered");
    t.notice(QString::fromStdString(err->text()));
    return;
  }
  // In forward mode the receive side has to be ready as well.
  if (!t.queue()->allReady() || (forwardMode().load() && !recvReady())) {
    t.notice(lpq("Pick a file to send"));
    return;
  }
  if (mode == TunnelMode::MagicWormhole) {
    TunnelSendRequest req;
    req.relay = relay;
    req.codePhrase = t.codePhrase();
    if (t.oneTimeCodeOn()) {
      auto now = std::chrono::system_clock::now();
      t.setOneTimeLabel(QString::fromStdString(totp(req.codePhrase, now)));
      auto phrase = totpSecret(req.codePhrase, now);
      if (!phrase) {
        LOG_ERROR("{}", phrase.error());
        t.notice(QString::fromStdString(phrase.error().text()));
        return;
      }
      req.codePhrase = *phrase;
    }
    req.transit = tunnelTransitRelay();
    req.mailbox = wormhole::magic::resolveMailboxURL(relay);
    return tunnelSend(t, c, std::move(req), "Use WebDAV for magic-wormhole relay");
  }
  startEngineSend(t, c.sendCancel());
}

// Tells an end brought about by the other side from a real failure. Cancellation is also looked
// for in the text, which finds it when the error is not the constant itself.
bool peerEnded(const Error& e) {
  return e.is(kEOF) || e.is(kUnexpectedEOF) || e.is(kContextCanceled) || e.contains(kContextCanceled) ||
         e.contains(kRefusingFiles);
}

}  // namespace

// As a child of the tab, the controller is destroyed with it, which also ends the two connections.
SendController::SendController(SendTab& tab) : QObject(&tab), tab_(&tab) {
  setObjectName("sendController");
  connect(&tab, &SendTab::sendPressed, this, &SendController::send);
  connect(&tab, &SendTab::cancelPressed, this, &SendController::cancel);
}

void SendController::send() {
  if (tab_) sendPressed(*tab_, *this);
}

// Does not ask which mode is running: the tunnel's cancel function and the engine's channel are
// both triggered, and the Send button comes back without waiting for either to finish.
void SendController::cancel() {
  if (!tab_) return;
  tunnelCancel_->call();
  QPointer<SendTab> tab = tab_;
  runOnMain([tab] {
    if (!tab) return;
    tab->showSendButton();
    sendWebHooks().setLocal(false);
  });
  sendCancel_->closeCurrent();
}

void sendRunningState(const QPointer<SendTab>& tab, CancelChannelSlot& slot) {
  // Renewed before the running view is posted, so a Cancel pressed there closes this send's
  // channel and not the one of an earlier send.
  slot.renew();
  runOnMain([tab] {
    if (!tab) return;
    tab->showRunning();
    sendWebHooks().setLocal(true);
  });
}

// Sorts rows by their text. "docs/" is sent but is no file to allow, "a.txt" goes into both lists,
// and "docs/a.txt" is only allowed, since its folder already brings it. A missing row counts as a
// plain file.
QueuePaths collectQueuePaths(const RowMap& rows) {
  QueuePaths out;
  for (auto& [path, row] : rows.snapshot()) {
    auto target = Readlink(path);
    // A link in the staging folder is replaced by its target, so the engine is given the original
    // path; a copy stays under its own path.
    std::string value = target ? *target : path;
    std::string name = row ? row->text().toStdString() : std::string();
    if (!name.empty() && name.back() == kSep) {
      out.send.push_back(value);
    } else if (name.find(kSep) == std::string::npos) {
      out.send.push_back(value);
      out.allowed.push_back(value);
    } else {
      out.allowed.push_back(value);
    }
  }
  return out;
}

std::vector<std::string> exclude(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string part = LowerAscii(TrimSpace(text.substr(start, comma - start)));
    // Empty parts must go: filter searches for each part as a substring, and an empty one would
    // match every file. "Build, ,tmp" gives "build" and "tmp".
    if (!part.empty()) out.push_back(std::move(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Keeps the files that are neither excluded nor taken out by the user, then counts the folders
// anew. An empty allowed list turns the second test off.
FilesInfo filter(FilesInfo in, const std::vector<std::string>& exclusions, const std::vector<std::string>& allowed) {
  std::set<std::string> allow(allowed.begin(), allowed.end());
  auto excluded = [&](const FileInfo& f) {
    if (exclusions.empty()) return false;
    // Exclusions match anywhere in the remote path, folder names included: "tmp" drops
    // "docs/TMPfile". Only the path is lowered here, so exclusions must already be lower case, as
    // exclude returns them.
    std::string remote = cleanPath(LowerAscii(f.FolderRemote) + "/" + LowerAscii(f.Name));
    return std::any_of(exclusions.begin(), exclusions.end(),
                       [&](const std::string& x) { return remote.find(x) != std::string::npos; });
  };
  // An archive made for a queued folder is never itself a row, and an empty folder names no file:
  // the allowed test is about files the user took out of a queued folder.
  auto notAllowed = [&](const FileInfo& f) {
    return !allow.empty() && !f.TempFile && !allow.contains(joinPath(f.FolderSource, f.Name));
  };
  FilesInfo out;
  std::set<std::string> folders;
  for (auto& f : in.files) {
    if (excluded(f) || notAllowed(f)) continue;
    // The folder's name is taken before the entry is moved out on the next line.
    folders.insert(f.FolderRemote);
    out.files.push_back(std::move(f));
  }
  for (auto& f : in.emptyFolders) {
    if (excluded(f)) continue;
    folders.insert(f.FolderRemote);
    out.emptyFolders.push_back(std::move(f));
  }
  // Counts distinct remote folders: two files in "a" and an empty folder "b" give 2.
  out.folderCount = static_cast<int64_t>(folders.size());
  return out;
}

Options sendOptions(const std::string& codePhrase, bool panelShown, bool zip) {
  const Preferences& p = prefs();
  RelayDefaults d = def();
  Options o;
  o.IsSender = true;
  o.SharedSecret = codePhrase;
  std::string level = debugString();
  o.Debug = level == "debug" || level == "trace";
  o.RelayAddress = d.address;
  o.RelayAddress6 = d.address6;
  for (size_t start = 0;;) {
    size_t comma = d.ports.find(',', start);
    // Unlike exclude, this keeps empty parts and spaces: "7001,7002" gives two ports, and an empty
    // text gives one empty port.
    o.RelayPorts.push_back(d.ports.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  o.RelayPassword = d.password;
  o.NoPrompt = true;
  // Forwarding uses the engine's second and third data rooms: one data connection only.
  o.NoMultiplexing = p.get(pref::disableMultiplexing) || panelShown;
  std::string host = p.get(pref::host);
  // A host other than "..." turns local sending off, whatever the switch says.
  o.DisableLocal = p.get(pref::disableLocal) || (!host.empty() && host != "...");
  // With no relay address of either kind, the local network is the only way left.
  o.OnlyLocal = p.get(pref::forceLocal) || (o.RelayAddress.empty() && o.RelayAddress6.empty());
  o.IgnoreStdin = shellEnv().noConsole;
  o.NoCompress = p.get(pref::disableCompression);
  o.Curve = p.get(pref::pakeCurve);
  o.HashAlgorithm = p.get(pref::zorvHash);
  o.ThrottleUpload = p.get(pref::uploadThrottle);
  o.ZipFolder = zip;
  o.GitIgnore = p.get(pref::git);
  o.MulticastAddress = p.get(pref::multicastAddress);
  // The engine gets the exclusions too; filter applies them again to the list it returns.
  o.Exclude = exclude(p.get(pref::exclude));
  o.Quiet = shellEnv().noConsole;
  o.DisableClipboard = true;
  return o;
}

FileInfo placeholderEntry() {
  // Linux has no relative name for the null device: its folder and name stand in for "NUL" and ".".
  FileInfo f;
  f.Name = "null";
  f.FolderSource = "/dev";
  return f;
}

std::string sendResultText(const std::optional<Error>& err, const std::string& displayName) {
  if (!err) return fmt::format("{}: {}", lp("Sent file"), displayName);
  // A receiver that failed (a full disk, a folder it cannot write) says why after its refusal;
  // a bare refusal is its user's cancel.
  const std::string failed = fmt::format("peer error: {}: ", kRefusingFiles);
  // Tested before peerEnded, which would also match this text through its refusal part and lose
  // the reason. From "peer error: ", the refusal, and ": disk full", only "disk full" is shown.
  if (size_t at = err->text().find(failed); at != std::string::npos)
    return "send: " + lpf("the receiver stopped: {}", err->text().substr(at + failed.size()));
  std::string why = peerEnded(*err) ? lp("Receive cancelled.") : err->text();
  return "send: " + why;
}

}  // namespace zorv::app
