#include "mobile/intent_loop.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QUrl>

#include "core/app_state.hpp"
#include "base/log.hpp"
#include "core/do_monitor.hpp"
#include "look/i18n.hpp"
#include "codes/intent.hpp"
#include "prefs/link_settings.hpp"
#include "prefs/prefs.hpp"
#include "codes/qr_panel.hpp"
#include "relay/relay_profiles.hpp"
#include "send/send_latest.hpp"
#include "core/app.hpp"
#include "send/dav_panel_urls.hpp"
#include "codes/share_link.hpp"
#include "core/shell.hpp"
#include "files/storage.hpp"
#include "core/tabs.hpp"
#include "web/dav_upload.hpp"
#include "webdav/web_services.hpp"

namespace zorv::app {
namespace {

// The loop's wake-up: any of the three queues got a text, or the loop's context ended.
struct LoopState {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = true;  // texts sent before the loop started are taken at once
  void wake() {
    {
      std::lock_guard lock(mu);
      pending = true;
    }
    cv.notify_one();
  }
};

std::mutex loopMu;
std::shared_ptr<LoopState> runningLoop;

StringChannel* const kQueues[] = {&deepLinkChan(), &sharedTextChan(), &lifecycleChan()};

void showStatus(const QString& text) { sendtab::setStatus(text); }

void applyShareLink(const ShareLinkLines& l) {
  if (l[0] == "App info") {
    idActions(kAppId, {"android.settings.APP_OPEN_BY_DEFAULT_SETTINGS", "android.settings.APPLICATION_DETAILS_SETTINGS"});
    return;
  }
  QString code = QString::fromStdString(l[0]);
  if (!sendtab::offerCodePhrase(code)) (void)prefs().set(pref::secret, l[0]);
  Preferences& p = prefs();
  (void)p.set(pref::newRelay, l[1]);
  (void)p.set(pref::relayAddress, l[2]);
  (void)p.set(pref::relay6, l[3]);
  (void)p.set(pref::relayPorts, l[4]);
  addCurrentRelay(qApp);
}

// The peer's folder of the panel link while this instance is the receiving end of a tunnel.
std::optional<web::DavURL> peerFolder() {
  if (!sendtab::page() || !davServer().IsRemote()) return std::nullopt;
  auto dav = isDAV(sendtab::panelLink());
  if (!dav) return std::nullopt;
  auto url = web::ParseDavURL(dav->httpText);
  if (!url) return std::nullopt;
  return *url;
}

void uploadToPeer(const std::string& path, web::DavURL folder) {
  zorvApp().tasks().Spawn([path, folder = std::move(folder)] {
    auto shown = [](const std::string& name, const std::optional<Error>& err) {
      std::string text = err ? fmt::format("upload {}: {}", name, err->text()) : "Uploaded " + name;
      if (err) LOG_ERROR("{}", text);
      runOnMain([text, ok = !err] {
        if (ok) sendtab::toast(QString::fromStdString(text));
        showStatus(QString::fromStdString(text));
      });
    };
    if (auto r = web::uploadToWebDAV(path, folder, shown); !r) shown(path, r.error());
    refreshSendView();
  });
}

void queueURI(const std::string& text) {
  QUrl uri(QString::fromStdString(text), QUrl::StrictMode);
  if (!uri.isValid()) {
    LOG_ERROR("parse {}: {}", text, uri.errorString().toStdString());
    return;
  }
  LOG_DEBUG("uri {}", text);
  LOG_DEBUG("apiLevel {}", 29);
  if (!uri.isLocalFile()) {
    // Only a mobile system's document providers could open these.
    LOG_ERROR("reader: {}", "uri not readable");
    return;
  }
  sendtab::queueURIs({uri});
}

}  // namespace

StringChannel& lifecycleChan() { return zorvApp().lifecycle(); }

void intentDeepLink(const std::string& text) {
  if (text.empty()) {
    LOG_DEBUG("doneProcessIntent");
    return;
  }
  if (auto lines = fromURI(text)) return applyShareLink(*lines);
  if (auto dav = isDAV(text)) {
    LOG_DEBUG("[intent] isDAV ccn=\"{}\", opening manually", text);
    if (auto r = OpenURL(markLocalPeer(dav->httpText)); !r) LOG_ERROR("{}", r.error());
    return;
  }
  QString scheme = QUrl(QString::fromStdString(text)).scheme().toLower();
  if (scheme == "http" || scheme == "https") {
    LOG_DEBUG("[intent] ignore web uri {}", text);
    return;
  }
  if (auto folder = peerFolder()) {
    QUrl uri(QString::fromStdString(text));
    if (uri.isLocalFile()) {
      uploadToPeer(uri.toLocalFile().toStdString(), *folder);
    } else {
      LOG_ERROR("reader: {}", "uri not readable");
    }
    return;
  }
  if (!sendtab::page() || sendtab::inputsLocked()) {
    LOG_DEBUG("Sending");
    LOG_DEBUG("doneProcessIntent");
    return;
  }
  queueURI(text);
}

void intentSharedText(const std::string& text) {
  if (text.empty()) return;
  if (!sendtab::page() || sendtab::inputsLocked()) {
    LOG_DEBUG("doneProcessIntent Sending");
    return;
  }
  sendtab::queueText(text);
  sendtab::select();
}

void intentLifecycle(const std::string& event) {
  if (event == "stop") {
    saveAccordionState();
  } else if (event == "resume") {
    if (scannerIsBrowser()) {
      std::string clip = QGuiApplication::clipboard()->text().toStdString();
      if (clip != scannerClipboard() && clip.starts_with(shareLinkBase.substr(0, 30))) {
        LOG_DEBUG("scannerIsBrowser: sending clipboard to uriFromIntent: \"{}\"", clip);
        (void)deepLinkChan().TrySend(clip);
      }
      scannerIsBrowser() = false;
    }
    if (QTabWidget* tabs = appTabs()) {
      if (auto it = tabCallbacks().find(tabs->currentIndex()); it != tabCallbacks().end() && it->second) it->second();
    }
    QPointer<QWidget> page = sendtab::page();
    Bounce(doMonitor(), [page] {
      if (page) page->update();
    });
  } else if (event == "storagePermissionDenied") {
    // Nothing on this build waits for a storage permission, so there are no pending saves to drop.
    sendtab::toast(lpq("Storage permission required"));
  }
}

void startIntentLoop(const Ctx& ctx) {
  static bool lifecycleFed = false;
  if (!lifecycleFed && qApp) {
    lifecycleFed = true;
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp, [](Qt::ApplicationState s) {
      if (s == Qt::ApplicationSuspended || s == Qt::ApplicationHidden) (void)lifecycleChan().TrySend("stop");
      if (s == Qt::ApplicationActive) (void)lifecycleChan().TrySend("resume");
    });
  }
  auto state = std::make_shared<LoopState>();
  {
    std::lock_guard lock(loopMu);
    if (runningLoop) return;
    runningLoop = state;
    for (StringChannel* q : kQueues) q->setWaker([state] { state->wake(); });
  }
  uint64_t onEnd = ctx->OnCancel([state] { state->wake(); });
  zorvApp().tasks().Spawn([ctx, state, onEnd] {
    using Handler = void (*)(const std::string&);
    const Handler handlers[] = {intentDeepLink, intentSharedText, intentLifecycle};
    while (!ctx->Done()) {
      {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->pending || ctx->Done(); });
        state->pending = false;
      }
      if (ctx->Done()) break;
      // Posted in the order taken: the GUI thread handles one text after the other.
      for (size_t i = 0; i < std::size(kQueues); i++) {
        while (auto text = kQueues[i]->TryReceive()) {
          runOnMain([h = handlers[i], t = std::move(*text)] { h(t); });
        }
      }
    }
    ctx->RemoveCallback(onEnd);
    std::lock_guard lock(loopMu);
    if (runningLoop != state) return;
    for (StringChannel* q : kQueues) q->setWaker({});
    runningLoop.reset();
  });
}

bool intentLoopRunning() {
  std::lock_guard lock(loopMu);
  return runningLoop != nullptr;
}

}  // namespace zorv::app
