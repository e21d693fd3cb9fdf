// The Send tab with real widgets and a real staging folder: adding by drop, paste, dialogs and
// the command line, removing rows, the forward toggle, the refusals, and the one-time-code row
// on an injected clock.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include "app_test_util.hpp"
#include "send_driver_test_util.hpp"
#include "prefs/prefs.hpp"
#include "prefs/select_widget.hpp"
#include "widgets/progress.hpp"
#include "send/send_tab.hpp"
#include "files/staging.hpp"
#include "staging_test_util.hpp"
#include "files/symlink.hpp"
#include "core/tabs.hpp"
#include "codes/totp_row.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::waitFor;
using test::writeFile;
using test::ui;
using std::chrono::seconds;
using std::chrono::system_clock;

// The value is a multiple of 30, so it sits exactly on the start of a one-time-code window. The
// offsets in the tests rely on that: +1, +28 and +29 stay in this window, +30 and +31 fall into
// the next one.
constexpr int64_t kNoon = 1765886400;  // 12:00:00 UTC

// Fixture that drives a real Send tab while the test decides what time it is. Tests act through
// drops, clicks and dialogs, then poll the row map, the list and the staging folder until they
// agree, because much of the work finishes after the triggering call has returned.
class SendTabTest : public test::SendDriverFixture {
 protected:
  void SetUp() override {
    SendDriverFixture::SetUp();
    // Installed before a test calls build(), so the tab runs on the test's time from its first
    // tick. The lambda reads now_ at each call, which lets a test move time forward by assigning
    // to it.
    setSendTabClock([this] { return system_clock::time_point(seconds(now_.load())); });
  }
  void TearDown() override {
    SendDriverFixture::TearDown();
    // The installed lambda captures this, so it has to go before the fixture object does; a later
    // clock read would otherwise touch a destroyed now_.
    setSendTabClock({});
  }

  // Works on a snapshot of the row map and returns a sorted set, so comparisons do not depend on
  // the order in which rows were made.
  std::set<std::string> keys(SendTab* t) {
    std::set<std::string> out;
    for (auto& [k, r] : t->queue()->rows().snapshot()) out.insert(k);
    return out;
  }
  // Meant as a polling predicate for waitFor. It runs pending events first, because the list
  // catches up with the row map through the event loop, and then requires both to match: the map
  // must hold exactly these keys and the list must show that many lines. Checking the map alone
  // would miss stale lines still on display.
  bool hasKeys(SendTab* t, const std::set<std::string>& want) {
    test::drainEvents();
    return keys(t) == want && t->queue()->shownRows() == static_cast<int>(want.size());
  }

  // Passing false runs the accessor's callback in place, so text is filled before the return; a
  // posted call would outlive this local. A row without a label yields an empty string.
  static QString labelOf(Row row) {
    QString text;
    label(row, false, [&](RowLabel* l) { text = l->text(); });
    return text;
  }
  // Object 0 is the row's first button, which in this tab removes the entry. A null row is passed
  // over without an error, so a wrong key shows up in the wait that follows and not here.
  static void tapRow(Row row) {
    button(row, false, 0, [](RowButton* b) { b->click(); });
  }

  // A source tree outside the storage root: two files and a folder with two files.
  struct Sources {
    TempDir dir;
    std::string a, b, folder, f1, f2;
    // The contents have distinct lengths, which the tests later expect as bar maxima: b.bin has
    // 100000 bytes and two.jpg has 7. two.jpg lies one level deeper so that nested paths are
    // covered too.
    Sources() {
      a = dir.path() + "/a.txt";
      b = dir.path() + "/b.bin";
      folder = dir.path() + "/pics";
      f1 = folder + "/one.jpg";
      f2 = folder + "/sub/two.jpg";
      writeFile(a, "alpha");
      writeFile(b, std::string(100000, 'b'));
      writeFile(f1, "one");
      writeFile(f2, "two two");
    }
  };

  // Atomic, so a clock read from another thread cannot race with a test that assigns a new time.
  std::atomic<int64_t> now_{kNoon};
};

TEST_F(SendTabTest, DroppedFilesAndFoldersBecomeLinksWithRows) {
  Sources src;
  SendTab* t = build();
  ASSERT_TRUE(fs::is_directory(sendFolder()));
  drop({src.a, src.folder});
  // A link to a file is keyed by its target, a folder link by its staging path and the files
  // below it by their real paths.
  std::string folderLink = sendFolder({"pics"});
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {src.a, folderLink, src.f1, src.f2}); }));
  EXPECT_EQ(fs::read_symlink(sendFolder({"a.txt"})), src.a);
  EXPECT_EQ(fs::read_symlink(folderLink), src.folder);
  EXPECT_EQ(labelOf(t->queue()->rows().load(folderLink)), "pics/");
  EXPECT_EQ(labelOf(t->queue()->rows().load(src.f2)), "pics/sub/two.jpg");
  // Linked entries need no copying, so their rows are complete as soon as they exist.
  EXPECT_TRUE(t->queue()->allReady());
  bar(t->queue()->rows().load(src.f2), false, [](RowBar* b) { EXPECT_DOUBLE_EQ(b->max(), 7); });

  // The same file again replaces its reference and keeps one row.
  drop({src.a});
  // The key set is the same before and after the second drop, so hasKeys would succeed at once and
  // prove nothing. The toast is the sign that the reference really was replaced.
  ASSERT_TRUE(waitFor([&] {
    for (auto* l : window_->findChildren<QLabel*>("toastText")) {
      if (l->text() == "recached a.txt") return true;
    }
    return false;
  }));
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {src.a, folderLink, src.f1, src.f2}); }));
  EXPECT_EQ(fs::read_symlink(sendFolder({"a.txt"})), src.a);
}

// In forward mode the staging folder is the receive folder and sources are copied, not linked.
// Rows are therefore keyed by the paths of the copies, including those below pics, where a linked
// folder would give the real source paths.
TEST_F(SendTabTest, ForwardModeCopiesIntoTheReceiveFolderWithProgressRows) {
  Sources src;
  SendTab* t = build();
  ui(t).forward->click();
  ASSERT_TRUE(forwardMode().load());
  std::string recv = storageRoot() + "/recv";
  ASSERT_EQ(stagingDir(), recv);
  drop({src.b, src.folder});
  std::string copyB = recv + "/b.bin", copyF1 = recv + "/pics/one.jpg", copyF2 = recv + "/pics/sub/two.jpg";
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {copyB, recv + "/pics", copyF1, copyF2}); }));
  // A separate wait, since a row can exist while its copy is still running; the file contents may
  // be compared only after the bars are full.
  ASSERT_TRUE(waitFor([&] { return t->queue()->allReady(); }));
  EXPECT_FALSE(fs::is_symlink(copyB));
  EXPECT_EQ(test::readFile(copyB), test::readFile(src.b));
  EXPECT_EQ(test::readFile(copyF2), "two two");
  bar(t->queue()->rows().load(copyB), false, [](RowBar* b) {
    EXPECT_DOUBLE_EQ(b->max(), 100000);
    EXPECT_DOUBLE_EQ(b->value(), 100000);
  });
  // Removing a copy's row deletes the copy, never the source.
  tapRow(t->queue()->rows().load(copyB));
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {recv + "/pics", copyF1, copyF2}); }));
  EXPECT_FALSE(fs::exists(copyB));
  EXPECT_TRUE(fs::exists(src.b));

  // Back to the send folder: its (empty) listing replaces the rows.
  ui(t).forward->click();
  EXPECT_FALSE(forwardMode().load());
  EXPECT_EQ(stagingDir(), sendFolder());
  // The copies under pics still had rows before the toggle, so an empty key set shows that the
  // rows were replaced by the new folder's listing and not merged with it.
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {}); }));
}

// Two independent conditions block the toggle: a row whose bar is not full, and a receive side
// that reports it is not ready. Each is set up alone, so that neither refusal can hide the other.
TEST_F(SendTabTest, ForwardToggleRefusesWhileRowsAreNotReady) {
  Sources src;
  SendTab* t = build();
  Row row = t->queue()->makeRow(src.a);
  ASSERT_TRUE(row);
  // Value 2 of maximum 5 makes the row unfinished without a real copy. The later setSizes(5) fills
  // the bar, which leaves the receive side as the sole reason for the second refusal.
  bar(row, false, [](RowBar* b) { b->setSizes(5, 2); });  // a copy still running through it
  ui(t).forward->click();
  EXPECT_FALSE(forwardMode().load());
  bar(row, false, [](RowBar* b) { b->setSizes(5); });
  setRecvReady([] { return false; });
  ui(t).forward->click();
  EXPECT_FALSE(forwardMode().load());
  EXPECT_EQ(stagingDir(), sendFolder());
  // An empty callback removes the block, and the same click now succeeds.
  setRecvReady({});
  ui(t).forward->click();
  EXPECT_TRUE(forwardMode().load());
}

TEST_F(SendTabTest, PastedTextIsOneItemAndPastedPathsAreQueued) {
  Sources src;
  SendTab* t = build();
  QGuiApplication::clipboard()->setText("");
  ui(t).paste->click();
  test::drainEvents();
  EXPECT_TRUE(t->queue()->rows().empty());

  std::string text = "meet at the north gate";
  // The file name is derived from the text, so pasting the same text twice arrives at the same
  // path and the same row key. That is why two clicks below leave one row.
  std::string item = sendFolder({hashToFilename(text)});
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  ui(t).paste->click();
  ui(t).paste->click();
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {item}); }));
  EXPECT_EQ(test::readFile(item), text);
  // The bar counts the bytes of the text, 22 for this one.
  bar(t->queue()->rows().load(item), false, [&](RowBar* b) { EXPECT_DOUBLE_EQ(b->max(), text.size()); });

  auto* mime = new QMimeData;
  mime->setUrls({QUrl::fromLocalFile(QString::fromStdString(src.a))});
  // The clipboard takes ownership of mime, so the test must not delete it.
  QGuiApplication::clipboard()->setMimeData(mime);
  ui(t).paste->click();
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {item, src.a}); }));
  EXPECT_TRUE(fs::is_symlink(sendFolder({"a.txt"})));

  // Removing the text item's row deletes it.
  tapRow(t->queue()->rows().load(item));
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {src.a}); }));
  EXPECT_FALSE(fs::exists(item));
}

TEST_F(SendTabTest, DialogsAddAFileAndAFolder) {
  Sources src;
  SendTab* t = build();
  ui(t).addFile->click();
  auto* open = window_->findChild<QFileDialog*>("fileOpenDialog");
  ASSERT_NE(open, nullptr);
  open->selectFile(QString::fromStdString(src.a));
  // accept() is protected in QFileDialog; invoking it by name through the meta-object gets past
  // that and confirms the selection as a user would.
  QMetaObject::invokeMethod(open, "accept");
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {src.a}); }));
  EXPECT_EQ(fs::read_symlink(sendFolder({"a.txt"})), src.a);

  ui(t).addFolder->click();
  auto* folder = window_->findChild<QFileDialog*>("folderOpenDialog");
  ASSERT_NE(folder, nullptr);
  // The dialog is moved to the parent first, so that the folder can be selected as an entry in it.
  folder->setDirectory(QString::fromStdString(src.dir.path()));
  folder->selectFile(QString::fromStdString(src.folder));
  QMetaObject::invokeMethod(folder, "accept");
  std::string link = sendFolder({"pics"});
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {src.a, link, src.f1, src.f2}); }));

  // A dismissed dialog changes nothing; in forward mode a picked file is copied with a row.
  ui(t).addFile->click();
  ASSERT_TRUE(waitFor([&] { return window_->findChild<QFileDialog*>("fileOpenDialog") != nullptr; }));
  window_->findChild<QFileDialog*>("fileOpenDialog")->reject();
  test::drainEvents();
  t->queue()->clearQueue(true);
  // The toggle refuses unfinished rows, and the final key check expects the copy alone, so the
  // queue has to be empty before switching to forward mode.
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {}); }));
  ui(t).forward->click();
  ui(t).addFile->click();
  ASSERT_TRUE(waitFor([&] { return window_->findChild<QFileDialog*>("fileOpenDialog") != nullptr; }));
  open = window_->findChild<QFileDialog*>("fileOpenDialog");
  open->selectFile(QString::fromStdString(src.b));
  QMetaObject::invokeMethod(open, "accept");
  std::string copy = storageRoot() + "/recv/b.bin";
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {copy}) && t->queue()->allReady(); }));
  ASSERT_TRUE(waitFor([&] { return fs::file_size(copy) == 100000; }));
  EXPECT_EQ(test::readFile(copy), test::readFile(src.b));
}

TEST_F(SendTabTest, WithoutDialogsTheAddFileButtonOnlyExplains) {
  // The variable covers both the build and the click and is removed right afterwards, because the
  // environment is shared by every test in this process.
  setenv("ZORV_NO_DIALOGS", "1", 1);
  SendTab* t = build();
  ui(t).addFile->click();
  unsetenv("ZORV_NO_DIALOGS");
  EXPECT_EQ(window_->findChild<QFileDialog*>("fileOpenDialog"), nullptr);
  auto* box = window_->findChild<QMessageBox*>("noDialogsNotice");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "Pick a file to send");
  EXPECT_TRUE(box->text().contains("is already in the clipboard."));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), kFileManagerPage);
  box->close();
}

TEST_F(SendTabTest, RemovingRowsDeletesOnlyWhatTheStagingFolderHolds) {
  Sources src;
  SendTab* t = build();
  drop({src.a, src.folder});
  std::string link = sendFolder({"pics"});
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {src.a, link, src.f1, src.f2}); }));
  // A file below a linked folder: its row goes, nothing is deleted.
  tapRow(t->queue()->rows().load(src.f1));
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {src.a, link, src.f2}); }));
  EXPECT_TRUE(fs::is_symlink(link));
  // A file queued by a link: the link goes, the file stays.
  tapRow(t->queue()->rows().load(src.a));
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {link, src.f2}); }));
  EXPECT_FALSE(fs::is_symlink(sendFolder({"a.txt"})));
  EXPECT_TRUE(fs::exists(src.a));
  // The folder's link: it goes with every row below it; the target stays whole.
  drop({src.a});
  // The row of src.f1 was removed earlier while its file stayed inside the linked folder. Queuing
  // a.txt again lists the folder afresh, which brings that row back; the removal had not been
  // recorded anywhere.
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {src.a, link, src.f1, src.f2}); }));
  tapRow(t->queue()->rows().load(link));
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {src.a}); }));
  EXPECT_FALSE(fs::exists(link));
  EXPECT_TRUE(fs::exists(src.f1) && fs::exists(src.f2));

  // The remove button empties the queue; on an empty queue it brings the saved phrase back.
  QGuiApplication::clipboard()->setText("a note");
  ui(t).paste->click();
  // One row is the link to a.txt and the other the pasted text, so the remove button is tried on a
  // linked and on a stored item together.
  ASSERT_TRUE(waitFor([&] { return t->queue()->rows().size() == 2; }));
  ui(t).remove->click();
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {}); }));
  EXPECT_TRUE(fs::is_empty(sendFolder()));
  EXPECT_TRUE(fs::exists(src.a));
  // Turning the one-time code off keeps the phrase it was on for.
  ui(t).code->setText("saved-phrase");
  // Switching on remembers the entry's phrase as the standing one, and switching off puts a
  // derived phrase in the entry. The text "other" then overwrites that, so "saved-phrase" can come
  // back only from what was remembered.
  ui(t).totpCheck->setChecked(true);
  ui(t).totpCheck->setChecked(false);
  ui(t).code->setText("other");
  ui(t).remove->click();
  EXPECT_EQ(ui(t).code->text(), "saved-phrase");
  EXPECT_EQ(prefs().String("secret"), "saved-phrase");
}

TEST_F(SendTabTest, RefusesStagedPathsRootsAndDropsWhileSending) {
  Sources src;
  SendTab* t = build();
  drop({src.a});
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {src.a}); }));
  std::string staged = sendFolder({"a.txt"});

  // Dropping the staged link itself, or the staging folder, would replace it by itself.
  for (const std::string& p : {staged, sendFolder(), storageRoot() + "/recv/x"}) {
    // Written on each pass so that the third path exists when it is dropped; its unchanged text is
    // checked after the loop.
    writeFile(storageRoot() + "/recv/x", "received");
    // Cleared each time, otherwise the message of the previous refusal would satisfy the wait
    // below.
    ui(t).status->clear();
    drop({p});
    ASSERT_TRUE(waitFor([&] { return ui(t).status->text().contains("refused"); })) << p;
  }
  EXPECT_EQ(fs::read_symlink(staged), src.a);
  EXPECT_EQ(test::readFile(storageRoot() + "/recv/x"), "received");

  ui(t).status->clear();
  drop({"/"});
  ASSERT_TRUE(waitFor([&] { return ui(t).status->text().contains("not in cach"); }));

  // While a send runs (the code entry is locked) drops are ignored.
  allEnabled(false, {ui(t).code});
  drop({src.b});
  allEnabled(true, {ui(t).code});
  // An ignored drop gives nothing to wait for. This later, accepted drop does, and the absence of
  // b.bin is checked once its rows have arrived.
  drop({src.folder});
  std::string link = sendFolder({"pics"});
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {src.a, link, src.f1, src.f2}); }));
  EXPECT_FALSE(fs::exists(sendFolder({"b.bin"})));
}

TEST_F(SendTabTest, StartPathsAreQueuedAtTheFirstBuildOnly) {
  Sources src;
  setStartPaths({src.a});
  SendTab* t = build();
  ASSERT_TRUE(waitFor([&] { return hasKeys(t, {src.a}); }));
  // With the link and the folder gone, a second queuing of the start paths would be visible as a
  // new a.txt, which the last line rules out.
  fs::remove(sendFolder({"a.txt"}));
  fs::remove_all(sendFolder());
  // A rebuild (language, theme, font) makes the folder again and registers its own reload.
  SendTab* again = build();
  ASSERT_NE(again, t);
  EXPECT_TRUE(fs::is_directory(sendFolder()));
  drop({src.b});
  ASSERT_TRUE(waitFor([&] { return hasKeys(again, {src.b}); }));
  fs::create_symlink(src.folder, sendFolder({"pics"}));
  // The link was put on disk behind the tab's back, so the reload callback has to find it. Rows
  // appearing in the new tab's queue show that the callback belongs to it and no longer to the
  // first build.
  tabCallbacks()[kSendTab]();
  ASSERT_TRUE(waitFor([&] { return hasKeys(again, {src.b, sendFolder({"pics"}), src.f1, src.f2}); }));
  EXPECT_FALSE(fs::exists(sendFolder({"a.txt"})));
}

TEST(Totp, KnownAnswersOfTheTimeBasedCode) {
  // RFC 6238's SHA-256 vectors, last six digits.
  const std::string key = "12345678901234567890123456789012";
  struct Case {
    int64_t t;
    const char* code;
  } cases[] = {{59, "119246"}, {1111111109, "084774"}, {1111111111, "062674"},
               {1234567890, "819424"}, {2000000000, "698825"}};
  // Codes are compared as strings because leading zeros count, as in "084774".
  for (auto& c : cases) EXPECT_EQ(totp(key, system_clock::time_point(seconds(c.t))), c.code) << c.t;
  EXPECT_EQ(totp("", system_clock::time_point(seconds(59))).size(), 6u);
  // The result is the share of the 30-second window still left, (30 - t mod 30) / 30. At +0 and
  // +30 a window has just begun, giving 1; at +29 one second remains, giving 1/30.
  EXPECT_DOUBLE_EQ(totpRemaining(system_clock::time_point(seconds(kNoon))), 1.0);
  EXPECT_DOUBLE_EQ(totpRemaining(system_clock::time_point(seconds(kNoon + 30))), 1.0);
  EXPECT_DOUBLE_EQ(totpRemaining(system_clock::time_point(seconds(kNoon + 29))), 1.0 / 30);
}

TEST(Totp, TwoProcessesDeriveTheSamePhraseInOneWindow) {
  // Starts this same test program again in a mode that prints the phrase for a given secret and
  // time, so nothing held in memory can help the two sides agree. EXPECT is used because ASSERT
  // cannot appear in a lambda that returns a value.
  auto child = [](const std::string& secret, int64_t t) {
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(),
            {"--child-totp", QString::fromStdString(secret), QString::number(t)});
    EXPECT_TRUE(p.waitForFinished(120000));
    return p.readAllStandardOutput().trimmed().toStdString();
  };
  std::string first = child("our standing secret", kNoon + 1);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9]{4}(-[a-z]+){3}"))) << first;
  // +1 and +28 share a window and must agree, while +31 lies in the next. The secret differing in
  // the case of one letter must change the phrase as well.
  EXPECT_EQ(child("our standing secret", kNoon + 28), first);
  EXPECT_NE(child("our standing secret", kNoon + 31), first);
  EXPECT_NE(child("our standing secreT", kNoon + 1), first);
  EXPECT_EQ(*totpSecret("our standing secret", system_clock::time_point(seconds(kNoon + 1))), first);
  // Short standing secrets are refused.
  EXPECT_FALSE(totpSecret("", system_clock::time_point(seconds(kNoon))));
  EXPECT_FALSE(totpSecret("12345", system_clock::time_point(seconds(kNoon))));
}

TEST_F(SendTabTest, TotpRowTicksWithTheClockAndSwapsThePhrase) {
  SendTab* t = build();
  std::string secret = "standing-secret";
  ui(t).code->setText(QString::fromStdString(secret));
  ui(t).totpCheck->setChecked(true);
  EXPECT_TRUE(prefs().Bool("totp-send"));
  auto at = [](int64_t s) { return system_clock::time_point(seconds(s)); };
  EXPECT_EQ(ui(t).totpLabel->text().toStdString(), totp(secret, at(kNoon)));
  EXPECT_DOUBLE_EQ(ui(t).totpBar->value(), 1.0);
  EXPECT_FALSE(ui(t).totpBar->isHidden());
  now_ = kNoon + 29;
  // The test only moves the clock; the row has to notice on its own tick, hence the polling. The
  // code must still be the old one here, in the last second of its window.
  ASSERT_TRUE(waitFor([&] { return ui(t).totpBar->value() == 1.0 / 30; }));
  EXPECT_EQ(ui(t).totpLabel->text().toStdString(), totp(secret, at(kNoon)));
  now_ = kNoon + 30;
  ASSERT_TRUE(waitFor([&] { return ui(t).totpLabel->text().toStdString() == totp(secret, at(kNoon + 30)); }));

  ui(t).totpCheck->setChecked(false);
  EXPECT_EQ(ui(t).totpLabel->text(), kTotpIdleLabel);
  EXPECT_TRUE(ui(t).totpBar->isHidden());
  // Switching off leaves the phrase derived for the current window, at +30, in the entry and the
  // preference, not the standing secret. Switching on again restores the standing secret.
  EXPECT_EQ(ui(t).code->text().toStdString(), *totpSecret(secret, at(kNoon + 30)));
  EXPECT_EQ(prefs().String("secret"), ui(t).code->text().toStdString());
  ui(t).totpCheck->setChecked(true);
  EXPECT_EQ(ui(t).code->text().toStdString(), secret);

  // Edits of a locked entry are undone and reach neither the preference nor the environment.
  unsetenv("ZORV_SECRET");
  allEnabled(false, {ui(t).code});
  QTest::keyClicks(ui(t).code, "xyz");
  EXPECT_EQ(ui(t).code->text().toStdString(), secret);
  EXPECT_EQ(std::getenv("ZORV_SECRET"), nullptr);
  allEnabled(true, {ui(t).code});
  // The same kind of typing works once the entry is unlocked, which shows that the lock blocked
  // the earlier keys. The edit reaches the preference, while ZORV_SECRET stays unset.
  QTest::keyClicks(ui(t).code, "!");
  EXPECT_EQ(ui(t).code->text().toStdString(), secret + "!");
  EXPECT_EQ(prefs().String("secret"), secret + "!");
  EXPECT_EQ(std::getenv("ZORV_SECRET"), nullptr);
}

TEST_F(SendTabTest, RandomCodeFillsTheEntryAndThePreference) {
  // A stored server host that is no longer one of this machine's addresses gives way to loopback.
  (void)prefs().SetString("webdav-host", "192.0.2.77");
  SendTab* t = build();
  EXPECT_EQ(ui(t).davHost->Selected, "127.0.0.1");
  EXPECT_TRUE(ui(t).davPanel->isHidden());
  EXPECT_TRUE(ui(t).cancel->isHidden() && ui(t).overall->isHidden());
  ui(t).randomCode->click();
  ASSERT_TRUE(waitFor([&] { return !ui(t).code->text().isEmpty(); }));
  EXPECT_TRUE(std::regex_match(ui(t).code->text().toStdString(), std::regex("[0-9]{4}(-[a-z]+){3}")));
  EXPECT_EQ(prefs().String("secret"), ui(t).code->text().toStdString());
  // Both a null widget and one that was never shown yield an empty handle string, so callers need
  // no check of their own.
  EXPECT_EQ(wHandle(nullptr), "");
  QWidget never;
  EXPECT_EQ(wHandle(&never), "");
}

}  // namespace
}  // namespace zorv::app
