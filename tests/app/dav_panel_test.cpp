// The WebDAV panel of a real Send tab against the real built-in server on loopback: starting and
// stopping from the eye button, HTTP and HTTPS listings by curl, the tree of the staging folder
// and its reload after a change, the chat page opened once at the first chat message, the peer's
// tree while this instance is the receiving end (a second server process on loopback), and the
// close frame that chat clients get when the application ends.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QTreeView>

#include "core/app_state.hpp"
#include "app_test_util.hpp"
#include "base/log.hpp"
#include "send/dav_panel.hpp"
#include "core/app.hpp"
#include "send/dav_panel_state.hpp"
#include "send_tab_widgets.hpp"
#include "webdav/dav_listeners.hpp"
#include "webdav/dav_tunnel_scheme.hpp"
#include "webdav/dav_ws_client.hpp"
#include "core/platform.hpp"
#include "prefs/prefs.hpp"
#include "webdav/remote_tree.hpp"
#include "prefs/select_widget.hpp"
#include "send/send_tab.hpp"
#include "core/shell.hpp"
#include "files/staging.hpp"
#include "staging_test_util.hpp"
#include "files/symlink.hpp"
#include "core/tabs.hpp"
#include "web/chat.hpp"
#include "webdav/web_services.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::waitFor;
using test::ui;

// A port nothing listens on (the tests run in a private network namespace of their own).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

QString run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(60000)) return "timeout";
  return QString::fromUtf8(p.readAllStandardOutput());
}

QString propfind(const std::string& url) {
  return run("curl", {"-sk", "--max-time", "20", "-X", "PROPFIND", "-H", "Depth: 1", QString::fromStdString(url)});
}

std::vector<std::string> rootNames(WebDAVFileTree* t) {
  std::vector<std::string> out;
  if (!t) return out;
  QModelIndex root = t->index(0, 0);
  for (int i = 0; i < t->rowCount(root); ++i) out.push_back(t->data(t->index(i, 0, root), Qt::DisplayRole).toString().toStdString());
  return out;
}

constexpr const char* kWatchClose = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        print("connected", flush=True)
        try:
            async for m in ws:
                print("msg", m, flush=True)
        except websockets.ConnectionClosed:
            pass
        print("closed", ws.close_code, ws.close_reason, flush=True)
asyncio.run(main())
)";

constexpr const char* kPostTwo = R"(
import asyncio, json, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        await ws.send(json.dumps({"text": "hello there", "sender": "remote"}))
        await ws.send(json.dumps({"text": "second", "sender": "remote"}))
        async for m in ws:
            if m.startswith("{") and json.loads(m).get("text") == "second":
                break
        print("echoed", flush=True)
asyncio.run(main())
)";

class DavPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPrefs_ = setPrefs(std::make_shared<Preferences>(store_.path() + "/preferences.json"));
    recorder_ = std::make_shared<RecordingPlatform>();
    oldPlatform_ = setPlatform(recorder_);
    clearFolders();
    forwardMode() = false;
    setStagingDir(sendFolder);
    setSendStdinTask(false);
    setStartPaths({});
    installWebServices();
    port_ = freePort();
    ASSERT_GT(port_, 0);
    window_ = std::make_unique<QMainWindow>();
    window_->resize(420, 700);
  }
  void TearDown() override {
    if (DavPanel* p = panel()) p->stopListeners();
    davServer().DrainQueue();
    if (davServer().IsRemote()) davServer().NotifyProxyState(false);
    (void)davServer().Stop();
    zorvApp().tasks().JoinAll();
    test::drainEvents();
    window_.reset();
    test::drainEvents();
    setRefreshSendView({});
    setChatPageURL("");
    clearFolders();
    setStagingDir(sendFolder);
    setPlatform(oldPlatform_);
    setPrefs(oldPrefs_);
  }
  static void clearFolders() {
    std::error_code ec;
    fs::remove_all(sendFolder(), ec);
    fs::remove_all(storageRoot() + "/recv", ec);
  }
  SendTab* build() {
    TabItem item = sendTabItem(nullptr, window_.get());
    EXPECT_NE(item.content, nullptr);
    window_->setCentralWidget(item.content);
    window_->show();
    tab_ = currentSendTab();
    return tab_;
  }
  DavPanel* panel() { return tab_ ? tab_->davPanel() : nullptr; }
  std::string base(bool tls = false) { return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  // Opens the panel on the chosen port and waits for the server and the tree.
  void openPanel(bool tls = false) {
    ui(tab_).davPort->setText(QString::number(port_));
    emit ui(tab_).davPort->returnPressed();
    ui(tab_).davTLS->setChecked(tls);
    ui(tab_).eye->click();
    ASSERT_TRUE(waitFor([&] { return davServer().IsActive() && davServer().UsesTLS() == tls && panel()->tree(); }));
  }
  bool treeHas(const std::vector<std::string>& want) {
    return waitFor([&] {
      auto names = rootNames(panel()->tree());
      return std::all_of(want.begin(), want.end(), [&](auto& w) { return std::find(names.begin(), names.end(), w) != names.end(); });
    });
  }
  size_t openedCount() {
    std::lock_guard g(recorder_->mu);
    return recorder_->opened.size();
  }

  TempDir store_;
  std::shared_ptr<Preferences> oldPrefs_;
  std::shared_ptr<RecordingPlatform> recorder_;
  std::shared_ptr<Platform> oldPlatform_;
  std::unique_ptr<QMainWindow> window_;
  SendTab* tab_ = nullptr;
  int port_ = 0;
};

TEST(DavPanelURLs, DefWebTable) {
  struct Case {
    std::string host, port;
    bool tls;
    std::string hostPort, url, listen;
  } cases[] = {
      {"127.0.0.1", "", false, "127.0.0.1:8080", "dav://127.0.0.1:8080", "127.0.0.1:8080"},
      {"127.0.0.1", "", true, "127.0.0.1:8443", "davs://127.0.0.1:8443", "127.0.0.1:8443"},
      {"::1", "9000", false, "[::1]:9000", "dav://[::1]:9000", "[::1]:9000"},
      {"192.0.2.7", "80", false, "192.0.2.7", "dav://192.0.2.7", "192.0.2.7:80"},
      {"192.0.2.7", "8000", true, "192.0.2.7:8000", "davs://192.0.2.7:8000", "192.0.2.7:8000"},
  };
  for (const auto& c : cases) {
    DefWeb w = defWeb("dav", c.tls, c.host, c.port, "");
    EXPECT_EQ(w.hostPort, c.hostPort) << c.host << " " << c.port;
    EXPECT_EQ(w.url, c.url) << c.host << " " << c.port;
    EXPECT_EQ(w.listen, c.listen) << c.host << " " << c.port;
  }
}

TEST(DavPanelURLs, ChatWebSocketURLTable) {
  std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/chat/ws"},
      {"https://127.0.0.1:8443", "wss://127.0.0.1:8443/api/chat/ws"},
      {"https://[::1]:9000", "wss://[::1]:9000/api/chat/ws"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(chatWebSocketURL(base), want) << base;
}

TEST(DavPanelURLs, MarkLocalPeerTable) {
  installWebServices();
  std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080?peer=local"},
      {"https://h:1/x/y?z=1&peer=remote&a=b%20c", "https://h:1/x/y?a=b+c&peer=local&z=1"},
      {"http://h/?room=r1&room=r0", "http://h/?peer=local&room=r1&room=r0"},
      {"http://[::1", "http://[::1"},
      {"%zz not a url", "%zz not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(markLocalPeer(in), want) << in;
  davServer().NotifyProxyState(true);
  EXPECT_EQ(markLocalPeer("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  davServer().NotifyProxyState(false);
}

TEST_F(DavPanelTest, ServesTheStagingFolderOverHTTPAndHTTPSAndGivesThePortBack) {
  build();
  test::writeFile(sendFolder({"notes.txt"}), "n");
  fs::create_directories(sendFolder({"photos"}));
  EXPECT_EQ(keepAwakeCount(), 0);
  openPanel(false);
  EXPECT_EQ(ui(tab_).davLink->text().toStdString(), "<a href=\"dav://127.0.0.1:" + std::to_string(port_) + "\">127.0.0.1:" +
                                                      std::to_string(port_) + "</a>");
  EXPECT_TRUE(ui(tab_).davLink->isVisible());
  EXPECT_FALSE(panel()->openWarning()->isVisible());  // loopback: no warning
  // On an address other machines reach, the panel says that the server has no login.
  panel()->checkStarted(true, "192.0.2.1");
  EXPECT_TRUE(panel()->openWarning()->isVisible());
  panel()->checkStarted(true, "127.0.0.1");
  EXPECT_FALSE(panel()->openWarning()->isVisible());
  EXPECT_EQ(keepAwakeCount(), 1);
  QString listing = propfind(base() + "/");
  EXPECT_TRUE(listing.contains("notes.txt")) << listing.toStdString();
  EXPECT_TRUE(listing.contains("photos")) << listing.toStdString();
  EXPECT_TRUE(treeHas({"photos", "notes.txt"}));
  // The queue waits outside the scroll while the tree is shown.
  auto* scroll = tab_->findChild<QScrollArea*>("sendQueueScroll");
  EXPECT_EQ(scroll->widget(), panel()->treeView());

  // TLS restarts the server on the same port with HTTPS; the choice is kept.
  ui(tab_).davTLS->setChecked(true);
  ASSERT_TRUE(waitFor([&] { return davServer().IsActive() && davServer().UsesTLS(); }));
  EXPECT_TRUE(prefs().Bool("webdavs"));
  listing = propfind(base(true) + "/");
  EXPECT_TRUE(listing.contains("notes.txt")) << listing.toStdString();
  EXPECT_TRUE(waitFor([&] { return panel()->tree() && panel()->tree()->RootID() == base(true) + "/"; }));
  EXPECT_TRUE(treeHas({"photos", "notes.txt"}));
  EXPECT_EQ(keepAwakeCount(), 1);

  // Hiding stops the server, gives the port and the keep-awake back and puts the queue back.
  ui(tab_).eye->click();
  ASSERT_TRUE(waitFor([&] { return !davServer().IsActive(); }));
  davServer().DrainQueue();
  EXPECT_TRUE(portFree(port_));
  EXPECT_EQ(keepAwakeCount(), 0);
  EXPECT_EQ(scroll->widget(), ui(tab_).queueBox);
  EXPECT_FALSE(ui(tab_).davPanel->isVisible());
  test::drainEvents();
  std::lock_guard g(recorder_->mu);
  ASSERT_FALSE(recorder_->awakeCalls.empty());
  EXPECT_TRUE(recorder_->awakeCalls.front());
  EXPECT_FALSE(recorder_->awakeCalls.back());
}

// The Send tab as a user sees it with the panel open and the tree in place of the queue; under
// Xvfb (the ui test) the picture goes to $ZORV_DAV_PANEL_SHOT.
TEST_F(DavPanelTest, TreeInPlaceOfTheQueue) {
  build();
  fs::create_directories(sendFolder({"holiday photos", "beach"}));
  test::writeFile(sendFolder({"holiday photos", "harbour.jpg"}), "jpg");
  test::writeFile(sendFolder({"holiday photos", "beach", "sunset.jpg"}), "jpg");
  test::writeFile(sendFolder({"budget-2026.ods"}), std::string(48000, 'b'));
  test::writeFile(sendFolder({"notes.txt"}), "n");
  openPanel();
  ASSERT_TRUE(treeHas({"holiday photos", "budget-2026.ods", "notes.txt"}));
  QTreeView* view = panel()->treeView();
  ASSERT_TRUE(waitFor([&] {
    auto* t = panel()->tree();
    QModelIndex root = t->index(0, 0);
    QModelIndex photos = t->index(0, 0, root);
    return t->rowCount(photos) == 2 && view->isExpanded(photos);
  }));
  EXPECT_EQ(rootNames(panel()->tree()).front(), "holiday photos");  // folders first
  test::drainEvents();
  if (const char* shot = std::getenv("ZORV_DAV_PANEL_SHOT")) {
    ASSERT_TRUE(window_->grab().save(QString::fromUtf8(shot), "PNG"));
  }
}

TEST_F(DavPanelTest, AChangeThroughTheServerReloadsTheTreeAndThePages) {
  build();
  test::writeFile(sendFolder({"first.txt"}), "1");
  openPanel();
  ASSERT_TRUE(treeHas({"first.txt"}));
  // A page's upload: the request logger's refresh reaches the panel, which reloads the tree.
  QProcess put;
  put.start("curl", {"-s", "--max-time", "20", "-T", "-", QString::fromStdString(base() + "/uploaded.txt")});
  put.write("up");
  put.closeWriteChannel();
  ASSERT_TRUE(put.waitForFinished(60000));
  EXPECT_TRUE(fs::exists(sendFolder({"uploaded.txt"})));
  EXPECT_TRUE(treeHas({"first.txt", "uploaded.txt"}));
}

TEST_F(DavPanelTest, TheFirstChatMessageOpensTheChatPageOnce) {
  build();
  web::chatStorage.addMessage("earlier", "local");  // the history array on connect opens nothing
  size_t before = web::ChatClientCount();
  openPanel();
  ASSERT_TRUE(waitFor([&] { return web::ChatClientCount() == before + 1; }));
  EXPECT_EQ(chatPageURL(), base() + "?peer=local");
  web::broadcastRefresh();  // notices open nothing either
  EXPECT_EQ(run("/usr/bin/python3", {"-c", kPostTwo, QString::fromStdString("ws://127.0.0.1:" + std::to_string(port_) + "/api/chat/ws")}).trimmed(),
            "echoed");
  ASSERT_TRUE(waitFor([&] { return openedCount() >= 1; }));
  // The listener ends after its one opening.
  ASSERT_TRUE(waitFor([&] { return web::ChatClientCount() == before; }));
  test::drainEvents();
  std::lock_guard g(recorder_->mu);
  ASSERT_EQ(recorder_->opened.size(), 1u);
  EXPECT_EQ(recorder_->opened[0].toString().toStdString(), base() + "?peer=local");
}

// The peer's server, in a process of its own on `port`, serving `root` until its input ends.
void startPeer(QProcess& server, const std::string& root, int port) {
  // ctest's environment list cannot carry the path through test discovery, so the build tree's
  // own copy is the default.
  QString tool = QCoreApplication::applicationDirPath() + "/../web/webdav_tool";
  if (const char* env = std::getenv("ZORV_WEBDAV_TOOL"); env && *env) tool = env;
  server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  server.start(tool, {"--root", QString::fromStdString(root), "--addr", QString::fromStdString("127.0.0.1:" + std::to_string(port)),
                      "--stop-on-eof"});
  ASSERT_TRUE(server.waitForReadyRead(60000));
  ASSERT_TRUE(server.readLine().startsWith("listening"));
}

TEST_F(DavPanelTest, WhileRemoteTheTreeShowsThePeersFolderAndFollowsItsChanges) {
  build();
  TempDir peer;
  test::writeFile(peer.path() + "/from-peer.txt", "p");
  // The link names the address that a tunnel or forwarding listens on; here the peer's server
  // itself listens there.
  ui(tab_).davPort->setText(QString::number(port_));
  emit ui(tab_).davPort->returnPressed();
  QProcess server;
  ASSERT_NO_FATAL_FAILURE(startPeer(server, peer.path(), port_));
  davServer().NotifyProxyState(true);
  ASSERT_TRUE(waitFor([&] { return panel()->tree() != nullptr; }));
  EXPECT_FALSE(ui(tab_).send->isEnabled());
  EXPECT_TRUE(ui(tab_).eye->isEnabled());
  EXPECT_TRUE(treeHas({"from-peer.txt"}));
  // The peer's refresh notice (after an upload into its folder) reloads the tree at once.
  QProcess put;
  put.start("curl", {"-s", "--max-time", "20", "-T", "-", QString::fromStdString(base() + "/added-there.txt")});
  put.write("x");
  put.closeWriteChannel();
  ASSERT_TRUE(put.waitForFinished(60000));
  EXPECT_TRUE(treeHas({"from-peer.txt", "added-there.txt"}));

  davServer().NotifyProxyState(false);
  ASSERT_TRUE(waitFor([&] { return ui(tab_).send->isEnabled(); }));
  server.closeWriteChannel();
  ASSERT_TRUE(server.waitForFinished(60000));
}

// The tree's first load comes before the refresh listener is connected, and a change in between
// announces itself to no one: once connected, the listener loads the tree again, whether or not
// the peer's chat has a history to send first (it had none, and nothing was loaded again).
TEST_F(DavPanelTest, TheRefreshListenerLoadsTheTreeOnceConnected) {
  TempDir peer;
  QProcess server;
  ASSERT_NO_FATAL_FAILURE(startPeer(server, peer.path(), port_));
  davServer().NotifyProxyState(true);
  std::string ws = "ws://127.0.0.1:" + std::to_string(port_) + "/api/chat/ws";
  for (bool history : {false, true}) {
    if (history) ASSERT_EQ(run("/usr/bin/python3", {"-c", kPostTwo, QString::fromStdString(ws)}).trimmed(), "echoed");
    Ctx ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    int refreshes = 0;
    auto refresh = [&] {
      ++refreshes;
      ctx->Cancel();
    };
    wsRefreshRemote(ctx, base(), refresh, {});
    EXPECT_EQ(refreshes, 1) << "history " << history;
  }
  server.closeWriteChannel();
  ASSERT_TRUE(server.waitForFinished(60000));
}

// A tunnel's receiving end takes the scheme that answers on the tunnel's address: the peer's
// server may serve plain HTTP or HTTPS whatever this instance's own setting.
TEST_F(DavPanelTest, TheTunnelSchemeIsTheOneThatAnswers) {
  build();
  openPanel(false);
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  Ctx ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  probeTunnelScheme(ctx, addr);
  EXPECT_EQ(tunnelServesTLS(), std::optional<bool>(false));
  ui(tab_).davTLS->setChecked(true);
  ASSERT_TRUE(waitFor([&] { return davServer().IsActive() && davServer().UsesTLS(); }));
  probeTunnelScheme(ctx, addr);
  EXPECT_EQ(tunnelServesTLS(), std::optional<bool>(true));
  clearTunnelScheme();
  EXPECT_EQ(tunnelServesTLS(), std::nullopt);
  // Nothing answers and the tunnel is gone: plain HTTP, without waiting out the probe's time.
  ui(tab_).eye->click();
  ASSERT_TRUE(waitFor([&] { return !davServer().IsActive(); }));
  davServer().DrainQueue();
  Ctx gone = Context::WithCancel(Context::Background());
  gone->Cancel();
  probeTunnelScheme(gone, addr);
  EXPECT_EQ(tunnelServesTLS(), std::optional<bool>(false));
  clearTunnelScheme();
}

// The shutdown runs in a child process of its own: it ends the application context for good.
TEST(DavPanelShutdown, ChatClientsGetTheCloseFrame) {
  if (!std::getenv("ZORV_DAV_SHUTDOWN_CHILD")) {
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("ZORV_DAV_SHUTDOWN_CHILD", "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=DavPanelShutdown.ChatClientsGetTheCloseFrame"});
    ASSERT_TRUE(child.waitForFinished(240000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
    return;
  }
  // The panel's listeners log each dial: none may come once the shutdown has begun.
  auto lines = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  log::SetLevel("debug");
  log::SetOutput([lines](std::string_view line) {
    std::lock_guard g(lines->first);
    lines->second.emplace_back(line);
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
  TempDir store;
  setPrefs(std::make_shared<Preferences>(store.path() + "/preferences.json"));
  setPlatform(std::make_shared<RecordingPlatform>());
  setSendStdinTask(false);
  installWebServices();
  int port = freePort();
  QPointer<QMainWindow> window = newMainWindow();
  TabItem item = sendTabItem(nullptr, window);
  window->setCentralWidget(item.content);
  window->show();
  SendTab* tab = currentSendTab();
  ui(tab).davPort->setText(QString::number(port));
  emit ui(tab).davPort->returnPressed();
  ui(tab).eye->click();
  ASSERT_TRUE(waitFor([] { return davServer().IsActive(); }));
  // The panel's own chat listener first, so that the count below is the client's.
  ASSERT_TRUE(waitFor([] { return web::ChatClientCount() >= 1; }));
  size_t before = web::ChatClientCount();
  QProcess client;
  client.start("/usr/bin/python3", {"-c", kWatchClose, QString("ws://127.0.0.1:%1/api/chat/ws").arg(port)});
  ASSERT_TRUE(client.waitForStarted());
  ASSERT_TRUE(waitFor([&] { return client.canReadLine() || client.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
  ASSERT_EQ(client.readLine().trimmed().toStdString(), "connected");
  // The client sees the handshake end before the server has counted it among the chat clients.
  ASSERT_TRUE(waitFor([&] { return web::ChatClientCount() > before; }));
  cleanup(window);
  ASSERT_TRUE(waitFor([&] { return client.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
  QString out = QString::fromUtf8(client.readAll());
  EXPECT_TRUE(out.contains("msg {\"cmd\":\"close\"}")) << out.toStdString();
  EXPECT_TRUE(out.contains("closed 1000 server shutdown")) << out.toStdString();
  EXPECT_FALSE(davServer().IsActive());
  {
    std::lock_guard g(lines->first);
    auto& all = lines->second;
    auto begun = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.find("cleanup: tell chat clients to close") != l.npos; });
    ASSERT_NE(begun, all.end());
    for (auto it = begun; it != all.end(); ++it) {
      EXPECT_EQ(it->find("[ws-chat] connected"), std::string::npos) << "a listener redialled during the shutdown: " << *it;
      EXPECT_EQ(it->find("[ws-chat] dial error"), std::string::npos) << "a listener redialled during the shutdown: " << *it;
    }
  }
  log::SetOutput(nullptr);
  EXPECT_TRUE(waitFor([&] { return window.isNull() || !window->isVisible(); }));
  delete window.data();
}

}  // namespace
}  // namespace zorv::app
