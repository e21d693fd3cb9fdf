// The receive controller's own state and the Receive tab's small buttons (paste, clear, scan,
// remove all, Cancel), and the builder that makes the tab with its controller.
#include "receive/recv_controller.hpp"

#include <QApplication>
#include <QClipboard>

#include "core/app_state.hpp"
#include "base/log.hpp"
#include "look/i18n.hpp"
#include "core/app.hpp"
#include "prefs/prefs.hpp"
#include "codes/qr_panel.hpp"
#include "relay/relay_profiles.hpp"
#include "receive/recv_save.hpp"
#include "receive/recv_tab.hpp"
#include "send/send_queue.hpp"
#include "codes/share_link.hpp"
#include "core/shell_env.hpp"
#include "files/storage.hpp"
#include "files/symlink.hpp"
#include "core/tabs.hpp"
#include "look/theme.hpp"
#include "base/text.hpp"

namespace zorv::app {
namespace {

// The controller of the latest Receive tab build, kept by the App. GUI thread.
struct LatestRecvBuild {
  // Turns null when the tab deletes its controller, so currentRecvController never returns a
  // deleted one.
  QPointer<RecvController> controller;
};
QPointer<RecvController>& latestRecvController() { return zorvApp().part<LatestRecvBuild>().controller; }

}  // namespace

Ctx RecvCancels::recvCancel() const {
  std::lock_guard lock(mu_);
  return recvCancel_;
}

Ctx RecvCancels::renew() {
  std::lock_guard lock(mu_);
  // A receive still holding the old signal is told to stop before the new one takes its place;
  // copies handed out earlier stay with the old signal.
  if (!recvCancel_->Done()) recvCancel_->Cancel();
  recvCancel_ = Context::WithCancel(Context::Background());
  return recvCancel_;
}

void RecvCancels::setTunnelCancel(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  tunnelCancel_ = std::move(fn);
}

std::function<void()> RecvCancels::tunnelCancel() const {
  std::lock_guard lock(mu_);
  // Handed out as a copy so that the caller runs it without the lock; a cancel function that calls
  // setTunnelCancel would otherwise deadlock.
  return tunnelCancel_;
}

RecvController::RecvController(RecvTab* tab, QWidget* window) : QObject(tab), tab_(tab) {
  setObjectName("recvTabState");
  QPointer<RecvTab> weak(tab);
  saver_ = RecvSaver::create(tab->list(), window,
                             {[weak](const QString& s) { postStatus(weak, s); },
                              [weak](const QString& s) { postToast(weak, s); }});
  // The list is shared and can outlive this controller. Its handler holds the saver weakly,
  // because the saver was given the list and two strong pointers could keep each other alive.
  std::weak_ptr<RecvSaver> saver = saver_;
  tab->list()->setSaveHandler([saver](const std::string& path, Row) {
    if (auto s = saver.lock()) s->saveOne(path);
  });
  connect(tab, &RecvTab::downloadPressed, this, &RecvController::downloadClicked);
  connect(tab, &RecvTab::cancelPressed, this, &RecvController::cancelClicked);
  connect(tab, &RecvTab::pastePressed, this, &RecvController::pasteClicked);
  connect(tab, &RecvTab::clearPressed, this, &RecvController::clearClicked);
  connect(tab, &RecvTab::scanPressed, this, &RecvController::scanClicked);
  connect(tab, &RecvTab::removeAllPressed, this, &RecvController::removeAllClicked);
  connect(tab, &RecvTab::saveAllPressed, this, [this] { saver_->saveAll(); });
  connect(tab, &RecvTab::saveAllDownloadsPressed, this, [this] { saver_->saveAllToDownloads(); });
}

std::shared_ptr<RecvList> RecvController::list() const { return tab_ ? tab_->list() : nullptr; }

bool RecvController::transferShown() const { return tab_ && tab_->cancelShown(); }

void RecvController::transferStartToggle() {
  // Renewed at once on the calling thread, while the tab's change is posted. startReceive relies
  // on this: it reads recvCancel() right after the call and must get the fresh signal.
  cancels_->renew();
  QPointer<RecvTab> tab = tab_;
  runOnMain([tab] {
    if (tab) tab->showRunning();
  });
}

void RecvController::cancelClicked() {
  std::function<void()> tunnel = cancels_->tunnelCancel();
  // Both are fetched before anything runs, so the signal cancelled below is the one in place at
  // the press, even if the tunnel's function leads to a renewal. Once it is cancelled,
  // receiveResult reports a failed engine receive as cancelled, whatever error the engine gave.
  Ctx signal = cancels_->recvCancel();
  if (tunnel) tunnel();
  if (tab_) tab_->showStopped();
  if (!signal->Done()) signal->Cancel();
}

void RecvController::pasteClicked() {
  // A link copied from a terminal brings its line end along: cut as a typed code is.
  std::string text(TrimSpace(QGuiApplication::clipboard()->text().toStdString()));
  std::string message;
  if (auto lines = fromURI(text)) {
    const auto& l = *lines;
    tab_->setCodePhrase(QString::fromStdString(l[0]));
    Preferences& p = prefs();
    // Download reads these preferences again when pressed, so the link's relay applies from the
    // next receive, and the scheme of its address also decides between engine and tunnel. The
    // failures of all the writes are gathered and reported once.
    Writes writes;
    writes += p.set(pref::newRelay, l[1]);
    writes += p.set(pref::relayAddress, l[2]);
    writes += p.set(pref::relay6, l[3]);
    writes += p.set(pref::relayPorts, l[4]);
    // Goes in as the link's name and may come back changed; the notice is given both.
    std::string savedAs = l[1];
    writes += addCurrentRelay(qApp, &savedAs);
    reportUnstored(tab_, writes.result());
    message = linkRelayNotice(l[1], savedAs);
  } else {
    if (auto dav = isDAV(text)) {
      auto opened = OpenURL(dav->httpText);
      // An opened address leaves the code phrase alone and shows no toast. If opening fails, the
      // text is used as a code phrase like any other.
      if (opened) return;
      LOG_ERROR("{}", opened.error());
    }
    tab_->setCodePhrase(QString::fromStdString(text));
    message = text;
  }
  tab_->toast(QString::fromStdString(message));
}

void RecvController::clearClicked() {
  QGuiApplication::clipboard()->setText(QString());
  QPointer<RecvTab> tab = tab_;
  runOnMain([tab] {
    if (tab) tab->restoreSavedCodePhrase();
  });
}

void RecvController::scanClicked() {
  if (asMobile() && prefs().get(pref::scanner) == "Built-in camera") return;
  if (QR* panel = qrPanel()) panel->scanner();
}

void RecvController::removeAllClicked() {
  // With no rows to remove, the button resets the code phrase instead, so a press after the list
  // is emptied has a use of its own.
  if (tab_->list()->rows().empty()) {
    tab_->restoreSavedCodePhrase();
    return;
  }
  tab_->list()->clearRecvList(true);
}

RecvController* currentRecvController() { return latestRecvController(); }

TabItem recvTabItem(QApplication*, QWidget* window) {
  std::string root = recvPath();
  auto* tab = new RecvTab(window, root);
  // The tab is returned even when something in here throws a standard exception; the log then
  // tells why.
  try {
    auto* controller = new RecvController(tab, window);
    latestRecvController() = controller;
    // A failure is only logged here, since prepareEnvironment checks the folder again at Download
    // and shows the user what is wrong.
    if (auto r = makeDirs(root); !r) LOG_ERROR("{}", r.error());
    std::weak_ptr<RecvList> list = tab->list();
    // A later build overwrites this entry. The weak pointer keeps the callback from holding an old
    // build's list alive.
    tabCallbacks()[kRecvTab] = [list] {
      if (auto l = list.lock()) l->rescanRecv();
    };
    setRecvReady([list] {
      auto l = list.lock();
      // A list that is gone has nothing left to wait for and counts as ready.
      return !l || l->allComplete();
    });
  } catch (const std::exception& e) {
    LOG_ERROR("{}", e.what());
  }
  return {lpq("Receive"), themeIcon("download"), tab};
}

}  // namespace zorv::app
