#include "mobile/intent_loop.hpp"

#include <array>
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
#include "widgets/toast.hpp"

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

// The loop of an App, kept by it, and the feed of the lifecycle queue from the application's state
// changes (connected once per App, cut when the App ends).
struct IntentLoops {
  std::mutex mu;  // guards running
  std::shared_ptr<LoopState> running;
  QMetaObject::Connection lifecycleFeed;  // GUI thread
  ~IntentLoops() { QObject::disconnect(lifecycleFeed); }
};
IntentLoops& intentLoops() { return zorvApp().part<IntentLoops>(); }

// The three queues of app, in the order the loop takes them.
std::array<StringChannel*, 3> queuesOf(App& app) { return {&app.deepLinks(), &app.sharedText(), &app.lifecycle()}; }

void showStatus(const QString& text) { sendtab::setStatus(text); }

void applyShareLink(const ShareLinkLines& l) {
  if (l[0] == "App info") {
    idActions(kAppId, {"android.settings.APP_OPEN_BY_DEFAULT_SETTINGS", "android.settings.APPLICATION_DETAILS_SETTINGS"});
    return;
  }
  QString code = QString::fromStdString(l[0]);
  Preferences& p = prefs();
  Writes writes;
  if (!sendtab::offerCodePhrase(code)) writes += p.set(pref::secret, l[0]);
  writes += p.set(pref::newRelay, l[1]);
  writes += p.set(pref::relayAddress, l[2]);
  writes += p.set(pref::relay6, l[3]);
  writes += p.set(pref::relayPorts, l[4]);
  std::string savedAs = l[1];
  writes += addCurrentRelay(qApp, &savedAs);
  // Opening the link was the user's doing: the notice goes to the window the link landed in.
  reportUnstored(sendtab::page(), writes.result());
  // A relay saved under another name is told as a pasted link tells it; a window put away when
  // the link came tells it once it is back.
  if (QWidget* page = sendtab::page(); page && linkProfileKept(l[1], savedAs))
    showToastWhenSeen(page->window(), QString::fromStdString(linkRelayNotice(l[1], savedAs)));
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
  App& app = zorvApp();
  IntentLoops& loops = intentLoops();
  if (!loops.lifecycleFeed && qApp) {
    StringChannel* lifecycle = &app.lifecycle();
    loops.lifecycleFeed = QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp,
                                           [lifecycle](Qt::ApplicationState s) {
      if (s == Qt::ApplicationSuspended || s == Qt::ApplicationHidden) (void)lifecycle->TrySend("stop");
      if (s == Qt::ApplicationActive) (void)lifecycle->TrySend("resume");
    });
  }
  auto state = std::make_shared<LoopState>();
  const auto queues = queuesOf(app);
  {
    std::lock_guard lock(loops.mu);
    if (loops.running) return;
    loops.running = state;
    for (StringChannel* q : queues) q->setWaker([state] { state->wake(); });
  }
  uint64_t onEnd = ctx->OnCancel([state] { state->wake(); });
  app.tasks().Spawn([ctx, state, onEnd, queues, &loops] {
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
      for (size_t i = 0; i < queues.size(); i++) {
        while (auto text = queues[i]->TryReceive()) {
          runOnMain([h = handlers[i], t = std::move(*text)] { h(t); });
        }
      }
    }
    ctx->RemoveCallback(onEnd);
    std::lock_guard lock(loops.mu);
    if (loops.running != state) return;
    for (StringChannel* q : queues) q->setWaker({});
    loops.running.reset();
  });
}

bool intentLoopRunning() {
  IntentLoops& loops = intentLoops();
  std::lock_guard lock(loops.mu);
  return loops.running != nullptr;
}

}  // namespace zorv::app
