// The send transfer monitor on a fake client that the test moves through its states: hashing,
// the forwarding step, file after file, and each way out (done, Cancel, forwarding failure, the
// end of the application context), with the tab's widgets, the queue and the keep-awake count.
#include <algorithm>
#include <filesystem>
#include <thread>

#include <QCheckBox>
#include <QPushButton>

#include "widgets/progress.hpp"
#include "send/send_driver.hpp"
#include "send_driver_test_util.hpp"
#include "send/send_slots.hpp"
#include "codes/share_link.hpp"
#include "staging_test_util.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using test::waitFor;
using test::writeFile;
using test::ui;

// Runs the real monitor on its own thread against a client whose state the test sets by hand under
// one mutex. start() puts the tab into its sending look and hands over the job; the test then
// moves the client step by step and waits for the widgets, the queue and the staging folder to
// follow. A run ends through done_, the tab's cancel, a forwarding failure or app_. TearDown
// cancels app_ and joins the monitor before the base class destroys the window that the monitor
// works on.
class FakeSendClient : public SendClientView {
  // Runs f under the mutex. The plain auto return type makes a copy, so no reference to guarded
  // data leaves the lock. Setters can use it although it is const, because their lambdas carry
  // their own non-const this. The mutex is not recursive, so f must not call another locked
  // method.
  template <class F>
  auto locked(F f) const {
    std::lock_guard g(mu_);
    return f();
  }

 public:
  size_t NumFilesToTransfer() const override {
    return locked([&] { return files_.size(); });
  }
  bool AllFilesHashed() const override {
    return locked([&] {
      // An empty list counts as hashed, since all_of is true when there is nothing to check.
      return std::all_of(files_.begin(), files_.end(), [](const FileInfo& f) { return !f.Hash.empty(); });
    });
  }
  std::vector<FileInfo> FilesToTransfer() const override {
    return locked([&] { return files_; });
  }
  bool Step1ChannelSecured() const override {
    // The comma counts the call and returns step1_. The count lets a test tell that the monitor
    // has looked again after a change.
    return locked([&] { return ++polls_, step1_; });
  }
  bool Step2FileInfoTransferred() const override {
    return locked([&] { return step2_; });
  }
  int FilesToTransferCurrentNum() const override {
    return locked([&] { return num_; });
  }
  int64_t TotalSent() const override {
    return locked([&] { return sent_; });
  }
  Result<> EnableTCPForwarding() override {
    return locked([&]() -> Result<> {
      // Counted before the failure check, so enables() gives attempts and not successes.
      ++enables_;
      if (enableFails_) return Fail("no forwarding room");
      forwarding_ = true;
      return {};
    });
  }

  void setFiles(std::vector<FileInfo> f) {
    locked([&] { files_ = std::move(f); });
  }
  void hashAll() {
    locked([&] {
      // The value is arbitrary; AllFilesHashed() only asks that a hash is not empty.
      for (auto& f : files_) f.Hash = {1, 2, 3};
    });
  }
  void secure() {
    locked([&] { step1_ = true; });
  }
  // Makes file num, counted from 0, the current one with sent bytes of it gone, and marks the file
  // list as transferred. The three change together, but the monitor reads them through separate
  // calls and may see a change between two of them.
  void at(int num, int64_t sent) {
    locked([&] {
      step2_ = true;
      num_ = num;
      sent_ = sent;
    });
  }
  void failForwarding() {
    locked([&] { enableFails_ = true; });
  }
  int enables() const {
    return locked([&] { return enables_; });
  }
  bool forwarding() const {
    return locked([&] { return forwarding_; });
  }
  int polls() const {
    return locked([&] { return polls_; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<FileInfo> files_;
  bool step1_ = false, step2_ = false, forwarding_ = false, enableFails_ = false;
  int num_ = 0, enables_ = 0;
  mutable int polls_ = 0;
  int64_t sent_ = 0;
};

// Source folder plus name gives the path that is also the row key of a file lying in the staging
// folder. The hash stays empty until hashAll().
FileInfo staged(const std::string& name, int64_t size) {
  FileInfo f;
  f.Name = name;
  f.FolderRemote = "./";
  f.FolderSource = sendFolder();
  f.Size = size;
  return f;
}

class SendMonitorTest : public test::SendDriverFixture {
 protected:
  void SetUp() override {
    SendDriverFixture::SetUp();
    app_ = Context::WithCancel(Context::Background());
  }
  void TearDown() override {
    // The monitor's lambda takes no stop token, so cancelling the context is what makes it return.
    // Assigning an empty jthread then joins the old one.
    app_->Cancel();
    monitor_ = {};
    SendDriverFixture::TearDown();
  }

  // The tab as the driver leaves it once a send runs, and the monitor on a thread of its own.
  void start(SendTab* t, bool panelShown = false) {
    tab_ = t;
    ui(t).send->hide();
    ui(t).cancel->show();
    // Stands for the end of the engine's send: a test cancels it once the outcome is set.
    done_ = newCancelChannel();
    // The engine's cancel only adds to a counter here, so the fake client keeps its state after
    // the monitor has asked for the end.
    SendMonitorJob job{t, t->queue(), t->controller()->sendCancel(), client_, [this] { ++engineCancels_; }, done_, outcome_,
                       panelShown, app_, std::chrono::milliseconds(10)};
    // Mutable because the job is moved out of the capture; the lambda runs only once.
    monitor_ = std::jthread([job = std::move(job)]() mutable {
      runSendMonitor(std::move(job));
    });
  }
  // Idle again; a whole send keeps its bar in view, full.
  bool ended(bool whole = false) {
    return waitFor([&] {
      // Comparing isHidden() with whole asks for a hidden bar after a send that broke off and a
      // visible one after a whole send.
      return !ui(tab_).send->isHidden() && ui(tab_).cancel->isHidden() && ui(tab_).overall->isHidden() != whole &&
             (!whole || ui(tab_).overall->value() == ui(tab_).overall->max());
    });
  }
  bool statusIs(const std::string& text) {
    return waitFor([&] { return ui(tab_).status->text().toStdString() == text; });
  }
  // Three copies in the staging folder, queued, and the client's list of them.
  SendTab* threeStagedFiles() {
    writeFile(sendFolder({"a.txt"}), std::string(1000, 'a'));
    writeFile(sendFolder({"b.txt"}), std::string(2000, 'b'));
    writeFile(sendFolder({"c.txt"}), std::string(3000, 'c'));
    SendTab* t = build();
    // ASSERT macros need a void function, so a timeout is reported as null and the caller asserts
    // on the tab.
    if (!waitFor([&] { return t->queue()->rows().size() == 3; })) return nullptr;
    client_->setFiles({staged("a.txt", 1000), staged("b.txt", 2000), staged("c.txt", 3000)});
    return t;
  }
  static double value(Row row) {
    // Starts at -1 so that a callback that never ran is not mistaken for a bar standing at 0.
    double v = -1;
    bar(row, false, [&](RowBar* b) { v = b->value(); });
    return v;
  }

  std::shared_ptr<FakeSendClient> client_ = std::make_shared<FakeSendClient>();
  std::shared_ptr<SendOutcome> outcome_ = std::make_shared<SendOutcome>();
  // Atomic because the monitor's side adds to it while the test thread reads it.
  std::atomic<int> engineCancels_{0};
  Ctx app_, done_;
  SendTab* tab_ = nullptr;
  // Declared last, so it is destroyed, and joined, before the members that the job refers to.
  std::jthread monitor_;
};

TEST_F(SendMonitorTest, FilesGoOneByOneAndSuccessEmptiesTheStagingFolder) {
  SendTab* t = threeStagedFiles();
  ASSERT_TRUE(t);
  // Started before hashAll(), so the monitor first meets unhashed files: the other side is told to
  // wait, nothing keeps the machine awake and no overall bar shows.
  start(t);
  EXPECT_TRUE(statusIs("Have them not press the Download yet"));
  EXPECT_EQ(keepAwakeCount(), 0);
  EXPECT_TRUE(ui(t).overall->isHidden());

  client_->hashAll();
  ASSERT_TRUE(statusIs("Have them press the Download now"));
  EXPECT_TRUE(waitFor([&] { return toastShows("Have them press the Download now"); }));
  // 1000 + 2000 + 3000 = 6000 bytes for the three files.
  EXPECT_TRUE(waitFor([&] { return !ui(t).overall->isHidden() && ui(t).overall->max() == 6000; }));
  EXPECT_TRUE(fromURI(QGuiApplication::clipboard()->text().toStdString()).has_value());
  EXPECT_EQ(keepAwakeCount(), 1);
  Row a = t->queue()->rows().load(sendFolder({"a.txt"}));
  EXPECT_TRUE(waitFor([&] { return value(a) == 0; }));
  button(a, false, 0, [](RowButton* b) { EXPECT_TRUE(b->isHidden()); });

  client_->at(0, 600);
  ASSERT_TRUE(statusIs("Sending file: a.txt(1/3)"));
  EXPECT_TRUE(waitFor([&] { return value(a) == 600 && ui(t).overall->value() == 600; }));
  // Moving on to b.txt is what finishes a.txt: its row and its staged copy go, and the overall bar
  // shows 1000 + 500 = 1500.
  client_->at(1, 500);
  ASSERT_TRUE(statusIs("Sending file: b.txt(2/3)"));
  EXPECT_TRUE(waitFor([&] { return !t->queue()->rows().contains(sendFolder({"a.txt"})); }));
  EXPECT_FALSE(fs::exists(sendFolder({"a.txt"})));
  EXPECT_TRUE(waitFor([&] { return ui(t).overall->value() == 1500; }));
  // b.txt goes in the same way although its last reported count was 500 of 2000; c.txt is current
  // now and has to stay.
  client_->at(2, 0);
  ASSERT_TRUE(statusIs("Sending file: c.txt(3/3)"));
  EXPECT_TRUE(waitFor([&] { return !t->queue()->rows().contains(sendFolder({"b.txt"})); }));
  EXPECT_TRUE(fs::exists(sendFolder({"c.txt"})));

  // The result is stored before done_ is cancelled, because the monitor may read it as soon as it
  // sees the end.
  outcome_->setResult({});
  done_->Cancel();
  ASSERT_TRUE(ended(true));
  EXPECT_TRUE(fs::is_directory(sendFolder()) && fs::is_empty(sendFolder()));
  EXPECT_TRUE(waitFor([&] { return t->queue()->rows().empty(); }));
  EXPECT_EQ(keepAwakeCount(), 0);
  // The engine's cancel is called after a successful send as well.
  EXPECT_GE(engineCancels_.load(), 1);
  std::lock_guard g(platform_->mu);
  // Exactly one switch on and one off: repeated looks must not repeat the platform call.
  EXPECT_EQ(platform_->awakeCalls, (std::vector<bool>{true, false}));
}

// Small files come and go between two looks of the monitor (or the receiver had one already):
// they count as done, or the overall bar would stay near empty through a folder of many files.
TEST_F(SendMonitorTest, FilesPassedBetweenTwoLooksCountAsDoneAndCancelKeepsTheRest) {
  SendTab* t = threeStagedFiles();
  ASSERT_TRUE(t);
  // Hashed before the start, so this run has no waiting phase.
  client_->hashAll();
  start(t);
  client_->at(0, 1000);
  ASSERT_TRUE(statusIs("Sending file: a.txt(1/3)"));
  // The client jumps from file 0 to file 2. The overall bar has to read 1000 + 2000 + 100 = 3100,
  // with b.txt shown full although it was never the current file.
  client_->at(2, 100);
  ASSERT_TRUE(statusIs("Sending file: c.txt(3/3)"));
  EXPECT_TRUE(waitFor([&] { return ui(t).overall->value() == 3100; }));
  Row b = t->queue()->rows().load(sendFolder({"b.txt"}));
  EXPECT_TRUE(waitFor([&] { return value(b) == 2000; }));

  // Closes the tab's current cancel channel directly, without a click on the button.
  t->controller()->sendCancel()->closeCurrent();
  ASSERT_TRUE(statusIs("Send cancelled. c.txt"));
  ASSERT_TRUE(ended());
  EXPECT_GE(engineCancels_.load(), 1);
  EXPECT_EQ(keepAwakeCount(), 0);
  // What was not sent yet stays queued.
  EXPECT_TRUE(fs::exists(sendFolder({"b.txt"})) && fs::exists(sendFolder({"c.txt"})));
  // a.txt was current and then passed, so it is gone. b.txt was only counted as done and keeps its
  // file and row beside c.txt, which makes two.
  EXPECT_TRUE(waitFor([&] { return t->queue()->rows().size() == 2; }));
}

TEST_F(SendMonitorTest, ForwardModeRemovesNothingAndArchivesKeepTheirLabel) {
  // Forward mode queues what lies in the receive folder, so the files are there before the button
  // is pressed.
  writeFile(storageRoot() + "/recv/a.txt", "aaaa");
  writeFile(storageRoot() + "/recv/b.txt", "bbbbbbbb");
  SendTab* t = build();
  ui(t).forward->click();
  ASSERT_TRUE(forwardMode().load());
  ASSERT_TRUE(waitFor([&] { return t->queue()->rows().size() == 2; }));
  std::string recv = storageRoot() + "/recv";
  FileInfo a = staged("a.txt", 4), b = staged("b.txt", 8), zip = staged("pics.zip", 10);
  a.FolderSource = b.FolderSource = recv;
  zip.FolderSource = store_.path();  // an archive the engine made elsewhere
  zip.FolderRemote = "packed/";
  zip.TempFile = true;
  client_->setFiles({a, b, zip});
  client_->hashAll();
  start(t);
  // The archive was not in the queue before; the monitor adds a row for it under its own path,
  // labelled without the "packed/" folder.
  ASSERT_TRUE(waitFor([&] { return t->queue()->rows().contains(store_.path() + "/pics.zip"); }));
  QString zipLabel;
  label(t->queue()->rows().load(store_.path() + "/pics.zip"), false, [&](RowLabel* l) { zipLabel = l->text(); });
  EXPECT_EQ(zipLabel, "pics.zip");
  client_->at(0, 4);
  ASSERT_TRUE(statusIs("Sending file: a.txt(1/3)"));
  client_->at(1, 8);
  ASSERT_TRUE(statusIs("Sending file: b.txt(2/3)"));
  // Something that must not happen cannot be waited for, so pending events run first to give a
  // wrong removal the chance to show.
  test::drainEvents();
  EXPECT_TRUE(t->queue()->rows().contains(recv + "/a.txt"));
  outcome_->setResult({});
  done_->Cancel();
  ASSERT_TRUE(ended(true));
  EXPECT_TRUE(fs::exists(recv + "/a.txt") && fs::exists(recv + "/b.txt"));
}

TEST_F(SendMonitorTest, PanelShownSwitchesForwardingOnOnceAndShowsNoFileProgress) {
  std::atomic<int> disables{0};
  std::shared_ptr<FakeSendClient> c = client_;
  SendWebHooks hooks;
  hooks.serverActive = [] { return true; };
  // Follows the fake: it turns true once EnableTCPForwarding() has succeeded, which is how the
  // monitor learns that forwarding runs.
  hooks.forwardingActive = [c] { return c->forwarding(); };
  hooks.disableForwarding = [&] { ++disables; };
  setSendWebHooks(hooks);
  SendTab* t = build();
  client_->setFiles({placeholderEntry()});
  client_->hashAll();
  start(t, true);
  ASSERT_TRUE(statusIs("Have them press the Download now"));
  // Forwarding waits for the secured channel, so the switch is expected only after this.
  client_->secure();
  ASSERT_TRUE(waitFor([&] { return client_->enables() == 1; }));
  // While forwarding runs the progress step waits, whatever the client says.
  client_->at(0, 0);
  int polls = client_->polls();
  // At least four more calls of Step1ChannelSecured() after the change, so the monitor has had
  // time to react to at(0, 0) before the label and the bar are checked.
  ASSERT_TRUE(waitFor([&] { return client_->polls() > polls + 3; }));
  test::drainEvents();
  EXPECT_EQ(ui(t).status->text(), "Have them press the Download now");
  EXPECT_TRUE(ui(t).overall->isHidden());
  app_->Cancel();  // the window closes
  ASSERT_TRUE(ended());
  // Still one after all those looks: forwarding is not switched on again while it runs.
  EXPECT_EQ(client_->enables(), 1);
  EXPECT_GE(disables.load(), 1);
  EXPECT_EQ(keepAwakeCount(), 0);
}

TEST_F(SendMonitorTest, ForwardingThatCannotStartEndsTheSend) {
  SendWebHooks hooks;
  hooks.serverActive = [] { return true; };
  hooks.forwardingActive = [] { return false; };
  setSendWebHooks(hooks);
  SendTab* t = build();
  client_->failForwarding();
  // Left without a hash, so the send has to end through the failed forwarding while hashing still
  // counts as unfinished.
  client_->setFiles({staged("x", 0)});
  client_->secure();
  start(t, true);
  ASSERT_TRUE(ended());
  EXPECT_GE(engineCancels_.load(), 1);
  // One attempt only; a failure is not tried again.
  EXPECT_EQ(client_->enables(), 1);
}

}  // namespace
}  // namespace zorv::app
