// One instance of the window for the tunnel end-to-end test, driven line by line on standard
// input and reporting on standard output, so that test_tunnel_e2e.py can run a sender and a
// receiver side by side. Storage and configuration come from the environment (HOME, XDG_*).
//   ZORV_PEER_PORT     the WebDAV panel's port on 127.0.0.1; the panel is opened at start and
//                      "server up" reported once it serves; ZORV_PEER_TLS=1 ticks its "s"
//   ZORV_PEER_RELAY    the relay-address preference; ZORV_PEER_PASS the relay-password one
// Commands: "code TEXT" (Send and Receive code entries), "send", "download", "cancel-send",
// "cancel-recv", "intent TEXT" (into the deep-link queue), "shot TAB PNG", "state" and "quit". Reports:
// "status-send TEXT", "status-recv TEXT" and "secret TEXT" on each change, and a "state ..." line
// for each "state" command.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "send/dav_panel.hpp"
#include "core/do_monitor.hpp"
#include "core/platform.hpp"
#include "prefs/prefs.hpp"
#include "send/send_monitor.hpp"
#include "send/send_tab.hpp"
#include "../send_tab_widgets.hpp"
#include "codes/share_link.hpp"
#include "core/shell.hpp"
#include "core/shell_env.hpp"
#include "files/staging.hpp"
#include "files/symlink.hpp"
#include "codes/totp_row.hpp"
#include "webdav/web_services.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {
using test::ui;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

std::string flag(bool b) { return b ? "1" : "0"; }

class Peer : public QObject {
 public:
  explicit Peer(std::shared_ptr<RecordingPlatform> platform) : platform_(std::move(platform)) {
    window_.reset(newMainWindow());
    refreshWindow(qApp, window_.get());
    window_->resize(420, 720);
    window_->show();
    // A blocking reader: the GUI thread gets one command at a time.
    QPointer<Peer> self(this);
    std::thread([self] {
      std::string line;
      bool more = true;
      while (more) {
        more = static_cast<bool>(std::getline(std::cin, line));
        postQueued(qApp, [self, line, more] {
          if (self) self->command(more ? line : "quit");
        });
      }
    }).detach();
    ui(currentSendTab()).eye->click();
    auto* watch = new QTimer(this);
    connect(watch, &QTimer::timeout, this, [this] { report(); });
    watch->start(20);
  }
  ~Peer() override { window_.reset(); }

 private:
  // The Receive tab's widgets that the commands press and the reports read, by their names.
  struct Recv {
    QLineEdit* code = nullptr;
    QPushButton *download = nullptr, *cancel = nullptr;
    QLabel* status = nullptr;
  };
  Recv recvTab() const {
    QWidget* page = window_->findChild<QWidget*>("recvTab");
    if (!page) return {};
    return {page->findChild<QLineEdit*>("recvCode"), page->findChild<QPushButton*>("downloadButton"),
            page->findChild<QPushButton*>("recvCancelButton"), page->findChild<QLabel*>("recvStatus")};
  }

  void command(const std::string& line) {
    SendTab* s = currentSendTab();
    Recv r = recvTab();
    if (line.starts_with("code ")) {
      QString text = QString::fromStdString(line.substr(5));
      setCodePhrase(ui(s).code, text);
      r.code->setText(text);
    } else if (line == "send") {
      ui(s).send->click();
    } else if (line == "download") {
      r.download->click();
    } else if (line == "cancel-send") {
      ui(s).cancel->click();
    } else if (line == "cancel-recv") {
      r.cancel->click();
    } else if (line.starts_with("intent ")) {
      (void)deepLinkChan().TrySend(line.substr(7));
    } else if (line.starts_with("shot ")) {
      // "shot TAB PATH": the window with tab 0 (Send) or 1 (Receive) selected.
      std::string rest = line.substr(5);
      if (QTabWidget* tabs = appTabs()) tabs->setCurrentIndex(rest.starts_with("1") ? 1 : 0);
      QCoreApplication::processEvents();
      say(std::string("shot ") + (window_->grab().save(QString::fromStdString(rest.substr(2))) ? "saved" : "failed"));
    } else if (line == "state") {
      state(s, r);
    } else if (line == "quit") {
      if (quitting_) return;
      quitting_ = true;
      // The listeners go before the shutdown: a listener thread that ends inside it, with the
      // OpenSSL state of its last dial, was reported by LeakSanitizer at exit now and then under
      // load.
      sendWebHooks().stopListeners();
      cleanup(window_.get());
      QTimer::singleShot(0, qApp, &QApplication::quit);
    } else {
      say("unknown " + line);
    }
  }

  void state(SendTab* s, const Recv& r) {
    web::WebDAVServer& d = davServer();
    std::string calls;
    {
      std::lock_guard lock(platform_->mu);
      for (bool on : platform_->awakeCalls) calls += on ? "+" : "-";
    }
    say("state active=" + flag(d.IsActive()) + " addr=" + d.Addr() + " root=" + d.Root() + " tls=" +
        flag(d.UsesTLS()) + " remote=" + flag(d.IsRemote()) + " awake=" + std::to_string(keepAwakeCount()) +
        " calls=" + calls + " sendIdle=" + flag(ui(s).send->isVisible() && !ui(s).cancel->isVisible()) +
        " recvIdle=" + flag(r.download->isVisible() && !r.cancel->isVisible()) +
        " sendInputs=" + flag(!isLocked(ui(s).code)) + " clipcode=" + clipboardCode() + " link=" + panelLink(s));
  }

  static std::string panelLink(SendTab* s) {
    DavPanel* p = s ? s->davPanel() : nullptr;
    std::string link = p ? p->linkURL() : "";
    return link.empty() ? "-" : link;
  }

  // The code of the share link on the clipboard, "-" without one.
  static std::string clipboardCode() {
    auto lines = fromURI(QGuiApplication::clipboard()->text().toStdString());
    return lines && !(*lines)[0].empty() ? (*lines)[0] : "-";
  }

  void report() {
    SendTab* s = currentSendTab();
    Recv r = recvTab();
    if (!s || !r.status) return;
    if (!up_ && davServer().IsActive()) {
      up_ = true;
      say("server up");
    }
    std::string send = ui(s).status->text().toStdString(), recv = r.status->text().toStdString();
    std::string secret = prefs().String("secret");
    if (send != send_) say("status-send " + (send_ = send));
    if (recv != recv_) say("status-recv " + (recv_ = recv));
    if (secret != secret_) say("secret " + (secret_ = secret));
  }

  std::shared_ptr<RecordingPlatform> platform_;
  std::unique_ptr<QMainWindow> window_;
  bool quitting_ = false, up_ = false;
  std::string send_, recv_, secret_;
};

int run(int argc, char** argv) {
  // Owns the background tasks, as the shell's does: declared first, it ends them last.
  App application;
  readShellEnv();
  QApplication app(argc, argv);
  auto platform = std::make_shared<RecordingPlatform>();
  setPlatform(platform);
  setStagingDir(sendFolder);
  // Standard input carries the commands, not something to send.
  setSendStdinTask(false);
  resetAppCtx();
  auto monitor = std::make_unique<DoMonitor>(appCtx());
  setDoMonitor(monitor.get());
  installWebServices();

  Preferences& p = prefs();
  (void)p.SetString("relay-address", env("ZORV_PEER_RELAY"));
  (void)p.SetString("relay-password", env("ZORV_PEER_PASS"));
  (void)p.SetString("debug-level", "debug");
  (void)p.SetBool("remember", false);
  (void)p.SetString("webdav-host", "127.0.0.1");
  (void)p.SetString("webdav-port", env("ZORV_PEER_PORT"));
  (void)p.SetBool("webdavs", env("ZORV_PEER_TLS") == "1");

  int status = 0;
  {
    Peer peer(platform);
    status = app.exec();
  }
  setDoMonitor(nullptr);
  appCtx()->Cancel();
  application.joinTasks();
  monitor.reset();
  return status;
}

}  // namespace
}  // namespace zorv::app

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return zorv::app::run(argc, argv);
}
