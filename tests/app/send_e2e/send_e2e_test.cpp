// The Send tab against real peers: a `zorv relay` on 127.0.0.1 and the command-line receiver, in
// the private network namespace this executable moves into. A queue of files, a folder and a text
// arrives byte for byte while the bars move and the share link is on the clipboard; a cancel from
// the window ends both sides with the Parts' texts.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QDropEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>

#include "../send_driver_test_util.hpp"
#include "../ports_test_util.hpp"
#include "../staging_test_util.hpp"
#include "base/log.hpp"
#include "widgets/progress.hpp"
#include "send/send_driver.hpp"
#include "widgets/widget_state.hpp"
#include "codes/share_link.hpp"
#include "tcp/client.hpp"
#include "zorv/client.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::freePorts;
using test::joined;
using test::readFile;
using test::waitFor;
using test::writeFile;
using test::ui;

// Drives the Send tab, or a client made directly from its options, against the zorv binary run as
// a relay process and a receiver process. SetUp waits until the relay answers on its ports and
// then points the fresh preferences at it. Tests write into src_, the receiver runs inside dst_,
// and the two trees or the emptiness of dst_ show what got through. In the tests that use the tab,
// the receiver starts only after the status asks for the Download press.
constexpr const char* kRelayPass = "e2e-relay-pw";
// Both ends must hold the same phrase: the sender gets it from the code field or the options, the
// receiver from ZORV_SECRET.
constexpr const char* kCode = "5821-send-window-check";


// A fixed seed gives the same bytes on each run. Random data hardly compresses, so a throttled
// transfer is not cut short by compression.
void writeRandom(const std::string& path, size_t size, unsigned seed) {
  std::mt19937 rnd(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(rnd());
  writeFile(path, data);
}

// A non-empty ZORV_BIN wins over the binary in the directory above the test executable.
QString zorvBin() {
  QString bin = QCoreApplication::applicationDirPath() + "/../zorv";
  if (const char* env = std::getenv("ZORV_BIN"); env && *env) bin = env;
  return bin;
}

// Every file and folder below root, relative, with the content of files.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // The marker gives folders an entry of their own, so an empty folder that fails to arrive
    // makes two trees differ.
    out[rel] = e.is_directory() ? "<dir>" : readFile(e.path().string());
  }
  return out;
}

// The log lines of the test process, kept for the texts that the label shows only for a moment.
struct LogCapture {
  LogCapture() {
    // Lines may come from other threads than the one that calls has(), hence the lock in both.
    log::SetOutput([this](std::string_view line) {
      std::lock_guard g(mu);
      text.append(line);
    });
  }
  ~LogCapture() {
    // The sink above holds this object's address, so it has to be replaced before the members go.
    // A plain writer to standard error takes over.
    log::SetOutput([](std::string_view line) { (void)::write(2, line.data(), line.size()); });
  }
  bool has(const std::string& part) {
    std::lock_guard g(mu);
    return text.find(part) != std::string::npos;
  }
  std::mutex mu;
  std::string text;
};

class SendE2E : public test::SendDriverFixture {
 protected:
  void SetUp() override {
    SendDriverFixture::SetUp();
    // Checked first so that a missing binary fails with its path and not as a relay that never
    // answers.
    ASSERT_TRUE(QFileInfo(zorvBin()).isExecutable()) << zorvBin().toStdString();
    ports_ = freePorts(5);
    relay_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    relay_.start(zorvBin(), {"--pass", kRelayPass, "relay", "--host", "127.0.0.1", "--ports",
                             QString::fromStdString(joined(ports_))});
    // A started process is not yet a listening one. A port that fails the ping sends the whole
    // check round again, until all five answer or a minute is over.
    ASSERT_TRUE(waitFor([&] {
      for (const auto& p : ports_)
        if (!tcp::PingServer("127.0.0.1:" + p)) return false;
      return true;
    }, 60s));
    // This is the store that the base SetUp installed; preferences written before that call would
    // go to the previous one.
    Preferences& p = prefs();
    ASSERT_TRUE(p.SetString("relay-address", "127.0.0.1:" + ports_[0]));
    ASSERT_TRUE(p.SetString("relay6", ""));
    ASSERT_TRUE(p.SetString("relay-ports", joined(ports_)));
    ASSERT_TRUE(p.SetSecret("relay-password", kRelayPass));
    ASSERT_TRUE(p.SetBool("disable-local", true));
    ASSERT_TRUE(p.SetString("pake-curve", "p256"));
    ASSERT_TRUE(p.SetString("zorv-hash", "xxhash"));
    ASSERT_TRUE(p.SetString("debug-level", "info"));
    dst_ = work_.path() + "/dst";
    src_ = work_.path() + "/src";
    fs::create_directories(dst_);
    fs::create_directories(src_);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion, so the receiver may still be running, or may
    // never have been started.
    if (receiver_.state() != QProcess::NotRunning) {
      receiver_.kill();
      receiver_.waitForFinished();
    }
    // The relay gets 30 seconds to end by itself before it is killed. The last wait collects a
    // killed process and returns at once for one that has already finished.
    relay_.terminate();
    if (!relay_.waitForFinished(30000)) relay_.kill();
    relay_.waitForFinished();
    SendDriverFixture::TearDown();
  }

  void startReceiver() {
    // The receiver keeps the environment of the test and gets the phrase and the relay address on
    // top.
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("ZORV_SECRET", kCode);
    env.insert("ZORV_RELAY", QString::fromStdString("127.0.0.1:" + ports_[0]));
    receiver_.setProcessEnvironment(env);
    // The receiver is given no target path, so its working directory decides where the files land.
    receiver_.setWorkingDirectory(QString::fromStdString(dst_));
    receiver_.start(zorvBin(), {"--disable-clipboard", "--pass", kRelayPass, "--yes"});
    ASSERT_TRUE(receiver_.waitForStarted());
  }
  bool receiverDone(std::chrono::milliseconds bound = 180s) {
    return waitFor([&] { return receiver_.state() == QProcess::NotRunning; }, bound);
  }

  static double rowValue(Row row) {
    // The callback writes to a local by reference, so it has to run before bar() returns. If it
    // does not run, the value stays 0, which callers read as no progress yet.
    double v = 0;
    bar(row, false, [&](RowBar* b) { v = b->value(); });
    return v;
  }

  // Declared before the processes, so the folder outlives both QProcess objects.
  test::TempDir work_;
  std::string src_, dst_;
  std::vector<std::string> ports_;
  QProcess relay_, receiver_;
};

TEST_F(SendE2E, QueueOfFilesAFolderAndATextArrivesWhole) {
  // 6 * 1048576 + 321 = 6291777 bytes, an odd size, so the file cannot end on a power-of-two block
  // boundary.
  writeRandom(src_ + "/big.bin", 6 * 1024 * 1024 + 321, 7);
  writeRandom(src_ + "/a.txt", 70000, 8);
  writeRandom(src_ + "/pics/one.jpg", 123456, 9);
  writeRandom(src_ + "/pics/sub/two.jpg", 4321, 10);
  // No file leads to this folder, so it arrives only if empty folders are sent in their own right.
  fs::create_directories(src_ + "/pics/empty");
  const std::string text = "meet at the north gate at nine";
  // Slow enough that the bars are seen between the first and the last byte.
  ASSERT_TRUE(prefs().SetString("upload-throttle", "3M"));

  SendTab* t = build();
  drop({src_ + "/big.bin", src_ + "/a.txt", src_ + "/pics"});
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  ui(t).paste->click();
  // Pasted text becomes a file in the staging folder, named by a hash of the text; that path is
  // also its row key.
  std::string textItem = sendFolder({hashToFilename(text)});
  // Dropped files are keyed by their source path, the folder itself by its link in the staging
  // folder. Waiting for allReady() matters because a press with an unfinished row is refused with
  // "Pick a file to send".
  ASSERT_TRUE(waitFor([&] {
    for (const std::string& key : {src_ + "/big.bin", src_ + "/a.txt", sendFolder({"pics"}), src_ + "/pics/one.jpg",
                                   src_ + "/pics/sub/two.jpg", textItem})
      if (!t->queue()->rows().contains(key)) return false;
    return t->queue()->allReady();
  }));
  ui(t).code->setText(kCode);
  ui(t).send->click();

  ASSERT_TRUE(waitFor([&] { return ui(t).status->text() == "Have them press the Download now"; }, 60s));
  // The clipboard held the pasted text until now; the send has put the share link there, whose
  // first part is the code phrase.
  auto link = fromURI(QGuiApplication::clipboard()->text().toStdString());
  ASSERT_TRUE(link) << QGuiApplication::clipboard()->text().toStdString();
  EXPECT_EQ((*link)[0], kCode);
  EXPECT_TRUE(ui(t).send->isHidden());
  EXPECT_FALSE(ui(t).cancel->isHidden());
  EXPECT_TRUE(isLocked(ui(t).code));
  startReceiver();

  // Follow the bars until the receiver is done.
  double overallSeen = 0, overallMax = 0;
  bool rowMoved = false, shot = false;
  Row bigRow = t->queue()->rows().load(src_ + "/big.bin");
  ASSERT_TRUE(bigRow);
  // The wait condition is also the sampler: the bars are read on each check, and the loop ends
  // when the receiver process does.
  ASSERT_TRUE(waitFor([&] {
    double v = ui(t).overall->value();
    // Only values strictly between empty and full count, so a bar that jumps straight to its end
    // leaves overallSeen at 0 and fails the test.
    if (v > 0 && v < ui(t).overall->max()) overallSeen = v;
    overallMax = ui(t).overall->max();
    double r = bigRow ? rowValue(bigRow) : 0;
    if (r > 0 && r < 6 * 1024 * 1024 + 321) rowMoved = true;
    // One picture at most, taken when both bars have moved, and only if ZORV_SHOT_DIR names a
    // folder.
    if (!shot && rowMoved && overallSeen > 0) {
      shot = true;
      if (const char* dir = std::getenv("ZORV_SHOT_DIR"); dir && *dir)
        window_->grab().save(QString::fromUtf8(dir) + "/send-tab-mid-transfer.png");
    }
    return receiver_.state() == QProcess::NotRunning;
  }, 180s));
  EXPECT_EQ(receiver_.exitCode(), 0) << receiver_.readAllStandardError().toStdString();
  EXPECT_GT(overallSeen, 0);
  // 6291777 + 70000 + 123456 + 4321 + 30 bytes of text = 6489584: the bar covers the files inside
  // the folder and the pasted text too.
  EXPECT_EQ(overallMax, 6 * 1024 * 1024 + 321 + 70000 + 123456 + 4321 + static_cast<double>(text.size()));
  EXPECT_TRUE(rowMoved);

  ASSERT_TRUE(waitFor([&] { return ui(t).status->text().startsWith("Sent file: "); }, 60s));
  // The staging folder is looked at once, without a wait, right after this, so it must be in its
  // final state by the time the buttons show the tab idle.
  ASSERT_TRUE(waitFor([&] { return !ui(t).send->isHidden() && ui(t).cancel->isHidden(); }));
  EXPECT_FALSE(isLocked(ui(t).code));
  // The staging folder was emptied and made again; the queue follows it.
  EXPECT_TRUE(fs::is_directory(sendFolder()) && fs::is_empty(sendFolder()));
  EXPECT_TRUE(waitFor([&] { return t->queue()->rows().empty(); }));
  EXPECT_EQ(keepAwakeCount(), 0);

  // The text has no counterpart in src_ and is expected at the top level under its hashed name.
  // Comparing whole maps also catches anything extra in dst_.
  auto want = tree(src_);
  want[hashToFilename(text)] = text;
  EXPECT_EQ(tree(dst_), want);
}

// With only the WebDAV panel shared the session carries no files: the placeholder secures the
// channel and is never announced, so the receiver gets no list and nothing lands.
TEST_F(SendE2E, PanelPlaceholderSecuresTheChannelAndAnnouncesNothing) {
  Ctx ctx = Context::WithCancel(Context::Background());
  auto made = NewCtx(ctx, sendOptions(kCode, true, false));
  ASSERT_TRUE(made) << made.error().text();
  ClientPtr c = *made;
  // Send() runs on its own thread while this one watches the channel; the lambda's copy of the
  // pointer keeps the client alive there.
  std::thread runner([c] { (void)c->Send({placeholderEntry()}, {}, 0); });
  startReceiver();
  EXPECT_TRUE(waitFor([&] { return c->Step1ChannelSecured(); }, 60s));
  // Cancelled before the join, which would otherwise wait for a session that nobody ends. Step 2
  // is read after the join, when Send() can no longer change it.
  ctx->Cancel();
  runner.join();
  EXPECT_FALSE(c->Step2FileInfoTransferred());
  ASSERT_TRUE(receiverDone());
  std::string out = receiver_.readAllStandardOutput().toStdString() + receiver_.readAllStandardError().toStdString();
  // A receiver that was never offered a file has to report failure.
  EXPECT_NE(receiver_.exitCode(), 0) << out;
  EXPECT_EQ(out.find("Receiving"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(dst_));
}

TEST_F(SendE2E, CancelFromTheWindowEndsBothSides) {
  LogCapture logs;
  writeRandom(src_ + "/big.bin", 16 * 1024 * 1024, 11);
  // 16 MiB at this limit leaves time to press Cancel while the file is still under way.
  ASSERT_TRUE(prefs().SetString("upload-throttle", "1M"));
  SendTab* t = build();
  drop({src_ + "/big.bin"});
  ASSERT_TRUE(waitFor([&] { return t->queue()->rows().size() == 1 && t->queue()->allReady(); }));
  ui(t).code->setText(kCode);
  ui(t).send->click();
  ASSERT_TRUE(waitFor([&] { return ui(t).status->text() == "Have them press the Download now"; }, 60s));
  startReceiver();
  ASSERT_TRUE(waitFor([&] { return ui(t).status->text() == "Sending file: big.bin(1/1)"; }, 60s));
  Row row = t->queue()->rows().load(src_ + "/big.bin");
  // The status alone may appear before a byte has gone; a moving row bar shows that the cancel
  // falls inside the file.
  ASSERT_TRUE(waitFor([&] { return rowValue(row) > 0; }, 60s));

  ui(t).cancel->click();
  EXPECT_TRUE(waitFor([&] { return !ui(t).send->isHidden() && ui(t).cancel->isHidden(); }));
  // The result text replaces "Send cancelled. big.bin" in the label, perhaps too soon for a poll
  // to see it, so that earlier text is looked for in the log.
  ASSERT_TRUE(waitFor([&] { return ui(t).status->text() == "send: Receive cancelled."; }, 60s));
  EXPECT_TRUE(logs.has("Send cancelled. big.bin"));
  ASSERT_TRUE(receiverDone(60s));
  // A normal exit with a non-zero code means that the receiver noticed the end and stopped by
  // itself, without a crash or a kill.
  EXPECT_EQ(receiver_.exitStatus(), QProcess::NormalExit);
  EXPECT_NE(receiver_.exitCode(), 0);
  ASSERT_TRUE(waitFor([&] { return ui(t).cancel->isHidden() && ui(t).overall->isHidden(); }));
  // A cancelled send keeps its queue.
  EXPECT_TRUE(fs::is_symlink(sendFolder({"big.bin"})));
  // The row stays under its source path, while the staging folder holds only the link checked
  // above.
  EXPECT_TRUE(waitFor([&] { return t->queue()->rows().contains(src_ + "/big.bin"); }));
  EXPECT_EQ(keepAwakeCount(), 0);
}

}  // namespace
}  // namespace zorv::app
