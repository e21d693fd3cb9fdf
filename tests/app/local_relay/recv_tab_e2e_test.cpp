// The Receive tab against a real relay and real command-line senders on 127.0.0.1: files, a
// folder and a text arrive byte-identical with the bars moving, a cancel on the receiving side
// shows its texts and fails the sender cleanly, and what arrived is saved out.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>

#include "../app_test_util.hpp"
#include "../relay_test_util.hpp"
#include "../ports_test_util.hpp"
#include "widgets/file_row.hpp"
#include "prefs/prefs.hpp"
#include "receive/recv_controller.hpp"
#include "receive/recv_list.hpp"
#include "files/staging.hpp"
#include "files/storage.hpp"
#include "files/symlink.hpp"
#include "core/tabs.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using test::waitFor;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Every file below dir, relative path -> content.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = readAll(e.path().string());
  }
  return out;
}

QString zorvBin() {
  QString bin = QCoreApplication::applicationDirPath() + "/../zorv";
  if (const char* env = std::getenv("ZORV_BIN"); env && *env) bin = env;
  return bin;
}

struct RecvTabE2E : test::FreshRelayStores {
  void SetUp() override {
    FreshRelayStores::SetUp();
    oldCwd = fs::current_path();
    ASSERT_TRUE(QFileInfo(zorvBin()).isExecutable()) << zorvBin().toStdString();
    auto ports = test::freePorts(5);
    std::string list = test::joined(ports);
    relayAddr = "127.0.0.1:" + ports[0];
    relay.setProcessChannelMode(QProcess::MergedChannels);
    relay.start(zorvBin(), {"relay", "--host", "127.0.0.1", "--ports", QString::fromStdString(list)});
    ASSERT_TRUE(waitFor([&] { return listening(std::stoi(ports[0])); }, 60s)) << relay.readAll().toStdString();
    ASSERT_TRUE(prefs().SetString("relay-address", relayAddr));
    ASSERT_TRUE(prefs().SetString("relay-ports", list));
    ASSERT_TRUE(prefs().SetBool("disable-local", true));
    ASSERT_TRUE(prefs().SetBool("overwrite", true));
    ASSERT_TRUE(prefs().SetString("debug-level", "info"));
    fs::remove_all(recvPath());
    src = dir.path() + "/src";
    downloads = dir.path() + "/Downloads";
    fs::create_directories(src);
    fs::create_directories(downloads);
    setDownloadDir(downloads);

    window.resize(420, 640);
    auto* box = new QVBoxLayout(&window);
    TabItem item = recvTabItem(qApp, &window);
    ASSERT_TRUE(item.content);
    box->addWidget(item.content);
    window.show();
    controller = currentRecvController();
    ASSERT_TRUE(controller);
    recvList = controller->list();
    status_ = window.findChild<QLabel*>("recvStatus");
    codeEntry = window.findChild<QLineEdit*>("recvCode");
    downloadButton = window.findChild<QPushButton*>("downloadButton");
    cancelButton = window.findChild<QPushButton*>("recvCancelButton");
    overall = window.findChild<ProgressBar*>("recvOverallBar");
    ASSERT_TRUE(recvList && status_ && codeEntry && downloadButton && cancelButton && overall);
    // The inputs a receive locks, by their names.
    for (const char* name : {"recvCode", "pasteLinkButton", "clearButton", "recvTotpCheck", "removeAllButton",
                             "downloadButton", "saveAllButton", "saveAllDownloadsButton"}) {
      QWidget* w = window.findChild<QWidget*>(name);
      ASSERT_TRUE(w) << name;
      inputs.push_back(w);
    }
    tabCallbacks()[kRecvTab]();
  }
  void TearDown() override {
    for (QProcess* p : {&sender, &relay}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(30000);
      }
    }
    for (auto* d : window.findChildren<QFileDialog*>()) d->reject();
    waitFor([&] { return cdLocked() == false; }, 60s);
    test::drainEvents();
    setDownloadDir(std::nullopt);
    fs::current_path(oldCwd);
    fs::remove_all(recvPath());
    recvList.reset();
    // The bound entries let go of this test's preference store before it goes.
    qDeleteAll(window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    test::drainEvents();
    FreshRelayStores::TearDown();
  }

  void startSender(const QStringList& args, const std::string& code, const std::string& throttle = "") {
    // The throttle is a global option: it goes before the command.
    QStringList all{"--relay", QString::fromStdString(relayAddr)};
    if (!throttle.empty()) all << "--throttleUpload" << QString::fromStdString(throttle);
    all << "send" << "--no-local" << "--code" << QString::fromStdString(code) << args;
    sender.setWorkingDirectory(QString::fromStdString(src));
    sender.setProcessChannelMode(QProcess::MergedChannels);
    sender.start(zorvBin(), all);
    ASSERT_TRUE(sender.waitForStarted(30000));
  }
  void download(const std::string& code) {
    codeEntry->setText(QString::fromStdString(code));
    downloadButton->click();
  }
  std::string status() { return status_->text().toStdString(); }
  bool idle() { return downloadButton->isVisible() && !cdLocked(); }
  // The largest value any row bar or the overall bar showed while cond was awaited.
  bool waitWatchingBars(const std::function<bool()>& cond, double& overallSeen, double& rowSeen) {
    return waitFor([&] {
      if (overall->isVisible()) overallSeen = std::max(overallSeen, overall->value());
      for (auto& [path, row] : recvList->rows().snapshot()) {
        auto b = row ? row->barValueMax() : std::nullopt;
        if (b && b->first < b->second) rowSeen = std::max(rowSeen, b->first);
      }
      return cond();
    }, 240s);
  }

  std::filesystem::path oldCwd;
  std::string relayAddr, src, downloads;
  QProcess relay, sender;
  QWidget window;
  RecvController* controller = nullptr;
  std::shared_ptr<RecvList> recvList;
  QLabel* status_ = nullptr;
  QLineEdit* codeEntry = nullptr;
  QPushButton *downloadButton = nullptr, *cancelButton = nullptr;
  ProgressBar* overall = nullptr;
  std::vector<QWidget*> inputs;
};

TEST_F(RecvTabE2E, FilesFolderAndTextArriveThenAreSavedOut) {
  const std::string big = randomBytes(6 << 20, 1), small = randomBytes(70000, 2);
  writeAll(src + "/big.bin", big);
  writeAll(src + "/photos/a.txt", "alpha");
  writeAll(src + "/photos/sub/b.bin", small);
  // The limiter lets its first second's worth go at once: 2M leaves seconds of moving bars.
  startSender({"big.bin", "photos"}, "6142-window-receives-files", "2M");
  download("6142-window-receives-files");
  // The buttons change on the GUI thread after the press.
  EXPECT_TRUE(waitFor([&] { return cancelButton->isVisible() && !downloadButton->isVisible(); }));
  double overallSeen = 0, rowSeen = 0;
  bool shot = false;
  ASSERT_TRUE(waitWatchingBars([&] {
    if (!shot && overall->value() > 0 && overall->value() < overall->max()) {
      if (const char* path = std::getenv("ZORV_RECV_SHOT"); path && *path) window.grab().save(path);
      shot = true;
    }
    return sender.state() == QProcess::NotRunning && idle();
  }, overallSeen, rowSeen)) << sender.readAll().toStdString();
  EXPECT_EQ(sender.exitCode(), 0) << sender.readAll().toStdString();
  EXPECT_GT(overallSeen, 0);
  EXPECT_GT(rowSeen, 0);
  EXPECT_TRUE(status().starts_with("Received: ")) << status();
  EXPECT_EQ(readAll(recvPath({"big.bin"})), big);
  EXPECT_EQ(tree(recvPath({"photos"})), (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"sub/b.bin", small}}));
  EXPECT_EQ(prefs().String("DeleteFile"), "");
  // The receive entered its folder on its own thread: the process's directory is where it was.
  EXPECT_EQ(fs::current_path(), oldCwd);
  // After the receive the list shows the folder's entries, all complete.
  auto& rows = recvList->rows();
  EXPECT_TRUE(rows.contains(recvPath({"big.bin"})));
  EXPECT_TRUE(rows.contains(recvPath({"photos", "sub", "b.bin"})));
  EXPECT_TRUE(recvList->allComplete());
  for (QWidget* w : inputs) EXPECT_TRUE(w->isEnabled());

  // A text arrives as a text item with a copy button.
  startSender({"--text", "hello from the command line"}, "6142-window-receives-text");
  download("6142-window-receives-text");
  ASSERT_TRUE(waitFor([&] { return sender.state() == QProcess::NotRunning && idle(); }, 240s));
  EXPECT_EQ(sender.exitCode(), 0) << sender.readAll().toStdString();
  std::string item = recvPath({hashToFilename("hello from the command line")});
  EXPECT_EQ(readAll(item), "hello from the command line") << status();

  // Save one: the save dialog for a file directly in the receive folder.
  std::string picked = dir.path() + "/picked";
  fs::create_directories(picked);
  button(recvList->rows().load(recvPath({"big.bin"})), false, 2, [](RowButton* b) { b->click(); });
  auto saves = window.findChildren<QFileDialog*>("fileSaveDialog");
  ASSERT_EQ(saves.size(), 1);
  saves[0]->selectFile(QString::fromStdString(picked + "/big-copy.bin"));
  static_cast<QDialog*>(saves[0])->accept();
  ASSERT_TRUE(waitFor([&] { return !fs::exists(recvPath({"big.bin"})) && fs::exists(picked + "/big-copy.bin"); }));
  EXPECT_EQ(readAll(picked + "/big-copy.bin"), big);

  // Save all into a picked folder that already holds a "photos": nothing there is replaced.
  writeAll(picked + "/photos/a.txt", "mine");
  window.findChild<QPushButton*>("saveAllButton")->click();
  auto folders = window.findChildren<QFileDialog*>("folderOpenDialog");
  ASSERT_EQ(folders.size(), 1);
  fs::remove(item);  // leave the folder alone in the list
  tabCallbacks()[kRecvTab]();
  folders[0]->setDirectory(QString::fromStdString(picked));
  folders[0]->selectFile(QString::fromStdString(picked));
  static_cast<QDialog*>(folders[0])->accept();
  ASSERT_TRUE(waitFor([&] { return recvList->rows().empty() && status().starts_with("Saved all files to"); }));
  EXPECT_EQ(readAll(picked + "/photos/a.txt"), "mine");
  EXPECT_EQ(tree(picked + "/photos (1)"), (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"sub/b.bin", small}}));
  EXPECT_TRUE(ls(recvPath()).empty());

  // Save all to Downloads.
  startSender({"photos"}, "6142-window-receives-again");
  download("6142-window-receives-again");
  ASSERT_TRUE(waitFor([&] { return sender.state() == QProcess::NotRunning && idle(); }, 240s));
  window.findChild<QPushButton*>("saveAllDownloadsButton")->click();
  ASSERT_TRUE(waitFor([&] { return recvList->rows().empty() && status() == "Saved all files to Download"; })) << status();
  EXPECT_EQ(tree(downloads + "/photos"), (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"sub/b.bin", small}}));
}

TEST_F(RecvTabE2E, CancelOnTheReceivingSide) {
  writeAll(src + "/large.bin", randomBytes(24 << 20, 3));
  startSender({"large.bin"}, "6142-window-cancels-this", "1M");
  download("6142-window-cancels-this");
  ASSERT_TRUE(waitFor([&] { return overall->isVisible() && overall->value() > 0; }, 240s))
      << sender.readAll().toStdString();
  cancelButton->click();
  EXPECT_TRUE(downloadButton->isVisible());
  EXPECT_FALSE(cancelButton->isVisible());
  ASSERT_TRUE(waitFor([&] { return idle() && status().starts_with("receive: "); }, 120s)) << status();
  EXPECT_EQ(status(), "receive: Send cancelled.");
  EXPECT_EQ(prefs().String("DeleteFile"), recvPath({"large.bin"}));
  // The partial file is no whole one: its row keeps its real bar and offers no save.
  Row partial = recvList->rows().load(recvPath({"large.bin"}));
  ASSERT_TRUE(partial);
  auto bar = partial->barValueMax();
  ASSERT_TRUE(bar);
  EXPECT_LT(bar->first, bar->second);
  bool saveShown = true;
  button(partial, false, 2, [&](RowButton* b) { saveShown = !b->isHidden(); });
  EXPECT_FALSE(saveShown);
  // The sender ends on its own, with an error and no crash.
  ASSERT_TRUE(waitFor([&] { return sender.state() == QProcess::NotRunning; }, 120s));
  EXPECT_EQ(sender.exitStatus(), QProcess::NormalExit);
  EXPECT_NE(sender.exitCode(), 0);
  std::string out = sender.readAll().toStdString();
  EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
  // A second Cancel changes nothing.
  controller->cancelClicked();
  EXPECT_TRUE(downloadButton->isVisible());
}

// A cancel before any sender came shows the cancel text, not the engine's connection fault.
TEST_F(RecvTabE2E, CancelBeforeTheSenderArrives) {
  download("6142-window-waits-for-nobody");
  ASSERT_TRUE(waitFor([&] { return cancelButton->isVisible(); }));
  cancelButton->click();
  ASSERT_TRUE(waitFor([&] { return idle() && status().starts_with("receive: "); }, 120s)) << status();
  EXPECT_EQ(status(), "receive: Send cancelled.");
}

// "UnZip files" off: a zipped folder stays an archive, however soon the transfer is over; on, it
// is unpacked.
TEST_F(RecvTabE2E, UnZipFilesIsHonouredWhateverTheSpeed) {
  writeAll(src + "/tree/a.bin", randomBytes(400 << 10, 5));
  for (bool unzip : {false, true}) {
    SCOPED_TRACE(unzip ? "unzip" : "keep the archive");
    fs::remove_all(recvPath());
    fs::create_directories(recvPath());
    ASSERT_TRUE(prefs().SetBool("zip-unzip", unzip));
    std::string code = unzip ? "6142-window-unzips-this" : "6142-window-keeps-the-zip";
    startSender({"--zip", "tree"}, code);
    download(code);
    ASSERT_TRUE(waitFor([&] { return sender.state() == QProcess::NotRunning && idle(); }, 240s))
        << sender.readAll().toStdString();
    EXPECT_TRUE(status().starts_with("Received: ")) << status();
    EXPECT_EQ(fs::exists(recvPath({"tree.zip"})), !unzip);
    EXPECT_EQ(fs::exists(recvPath({"tree", "a.bin"})), unzip);
  }
}

// A send that zips in the staging folder holds the working directory; a receive no longer needs
// it and goes ahead.
TEST_F(RecvTabE2E, HeldDirectoryLockDoesNotStopAReceive) {
  ASSERT_TRUE(tryLockCd());
  writeAll(src + "/one.txt", "one");
  startSender({"one.txt"}, "6142-window-lock-is-held");
  download("6142-window-lock-is-held");
  ASSERT_TRUE(waitFor([&] { return sender.state() == QProcess::NotRunning && downloadButton->isVisible(); }, 240s))
      << sender.readAll().toStdString();
  EXPECT_TRUE(status().starts_with("Received: ")) << status();
  EXPECT_EQ(readAll(recvPath({"one.txt"})), "one");
  EXPECT_TRUE(cdLocked());
  EXPECT_EQ(fs::current_path(), oldCwd);
  unlockCd();
}

}  // namespace
}  // namespace zorv::app
