// The send driver without a network: the refusals of a Send press and their texts, the mode the
// relay address picks, the working-directory lock, a client that cannot be made, and the pieces
// that turn the queue into the engine's file list and options.
#include <unistd.h>

#include <filesystem>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include "prefs/options_file.hpp"
#include "widgets/progress.hpp"
#include "send/send_driver.hpp"
#include "send_driver_test_util.hpp"
#include "staging_test_util.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using test::waitFor;
using test::writeFile;
using test::ui;

class SendDriverTest : public test::SendDriverFixture {
 protected:
  // A file queued through its link in the staging folder.
  void queueFile(SendTab* t, const std::string& path) {
    ASSERT_TRUE(Symlink(path, sendFolder({baseName(path)})));
    t->queue()->reloadQueue();
    ASSERT_TRUE(waitFor([&] { return t->queue()->rows().contains(path); }));
  }
  test::TempDir src_;
};

TEST_F(SendDriverTest, PressRefusesWithTheTextOfTheFirstFailedCheck) {
  std::string file = src_.path() + "/a.txt";
  writeFile(file, "alpha");
  SendTab* t = build();
  struct Case {
    const char* relay;
    bool totp;
    const char* code;
    bool queued, ready, serverUp;
    const char* status;
  };
  const Case cases[] = {
      {"", false, "", false, true, false, "Secret must be longer than 5 characters"},
      {"", false, "12345", true, true, false, "Secret must be longer than 5 characters"},
      {"", false, "123456", false, true, false, "Pick a file to send"},
      {"", false, "123456", true, false, false, "Pick a file to send"},
      // A signalling address needs no code phrase and no queue, only the running web server.
      {"https://signal.test", false, "", false, true, false, "Use WebDAV for webwormhole relay"},
      {"http:", false, "", false, false, false, "Use WebDAV for webwormhole relay"},
      {"HTTPS://signal.test", false, "", false, true, false, "Use WebDAV for webwormhole relay"},
      // A mailbox address passes the checks first.
      {"ws://mailbox.test:4000/v1", false, "", true, true, false, "Secret must be longer than 5 characters"},
      {"mailbox.test:4000/v1", false, "123456", true, false, false, "Pick a file to send"},
      {"wss://mailbox.test/v1", false, "123456", true, true, false, "Use WebDAV for magic-wormhole relay"},
      // A one-time code needs a standing secret of six bytes as well.
      {"mailbox.test:4000/v1", true, "", true, true, false, "Secret must be longer than 5 characters"},
      {"mailbox.test:4000/v1", true, "standing", true, true, false, "Use WebDAV for magic-wormhole relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.relay) + " / " + c.code);
    bool up = c.serverUp;
    SendWebHooks hooks;
    hooks.serverActive = [up] { return up; };
    hooks.address = [up] { return up ? "127.0.0.1:8443" : ""; };
    setSendWebHooks(hooks);
    ASSERT_TRUE(prefs().SetString("relay-address", c.relay));
    ui(t).totpCheck->setChecked(c.totp);
    ui(t).code->setText(c.code);
    if (c.queued && !t->queue()->rows().contains(file)) queueFile(t, file);
    if (!c.queued && t->queue()->rows().contains(file)) {
      // As the row's remove button does: a reload alone keeps a row whose file still exists.
      t->queue()->removeEntry(file, t->queue()->rows().load(file), true);
      ASSERT_TRUE(waitFor([&] { return t->queue()->rows().empty(); }));
    }
    if (c.queued) {
      bar(t->queue()->rows().load(file), false, [&](RowBar* b) { b->setSizes(5, c.ready ? 5 : 2); });
    }
    ui(t).send->click();
    EXPECT_EQ(ui(t).status->text().toStdString(), c.status);
    EXPECT_TRUE(waitFor([&] { return toastShows(QString::fromUtf8(c.status)); }));
    // Nothing started: the tab stays idle.
    EXPECT_FALSE(ui(t).send->isHidden());
    EXPECT_TRUE(ui(t).cancel->isHidden());
  }
}

TEST_F(SendDriverTest, HeldWorkingDirectoryLockStopsAZippingSendOfAFolder) {
  fs::create_directories(src_.path() + "/pics");
  writeFile(src_.path() + "/pics/one.jpg", "one");
  SendTab* t = build();
  ASSERT_TRUE(Symlink(src_.path() + "/pics", sendFolder({"pics"})));
  t->queue()->reloadQueue();
  ASSERT_TRUE(waitFor([&] { return t->queue()->rows().size() == 2; }));
  ASSERT_TRUE(prefs().SetBool("zip-unzip", true));
  ui(t).code->setText("123456");
  ASSERT_TRUE(tryLockCd());  // another send packs its folders
  ui(t).send->click();
  // What is busy and what to do, in the status and a toast.
  const QString busy = QStringLiteral("Another send is still packing its folders: press Send again in a moment");
  EXPECT_TRUE(waitFor([&] { return toastShows(busy); }));
  EXPECT_EQ(ui(t).status->text(), busy);
  EXPECT_TRUE(cdLocked());
  EXPECT_FALSE(ui(t).send->isHidden());
  unlockCd();
}

TEST_F(SendDriverTest, ClientThatCannotBeMadeLeavesTheTabIdleAndTheLockFree) {
  fs::create_directories(src_.path() + "/pics");
  writeFile(src_.path() + "/pics/one.jpg", "one");
  std::string before = fs::current_path().string();
  SendTab* t = build();
  ASSERT_TRUE(Symlink(src_.path() + "/pics", sendFolder({"pics"})));
  t->queue()->reloadQueue();
  ASSERT_TRUE(waitFor([&] { return t->queue()->rows().size() == 2; }));
  ASSERT_TRUE(prefs().SetBool("zip-unzip", true));
  ASSERT_TRUE(prefs().SetString("upload-throttle", "fast"));
  ui(t).code->setText("123456");
  ui(t).send->click();
  // The folder was zipped in the staging folder under the lock, which the worker gave back.
  EXPECT_TRUE(waitFor([&] { return toastShows("Could not parse given Upload Limit", true); }));
  EXPECT_FALSE(cdLocked());
  EXPECT_EQ(fs::current_path().string(), sendFolder());
  EXPECT_TRUE(fs::exists(sendFolder({"pics.zip"})));
  EXPECT_FALSE(ui(t).send->isHidden());
  EXPECT_TRUE(ui(t).cancel->isHidden());
  fs::current_path(before);
}

TEST_F(SendDriverTest, QueueRowsNameFoldersToSendAndFilesThatMayStay) {
  fs::create_directories(src_.path() + "/pics/sub");
  writeFile(src_.path() + "/pics/one.jpg", "one");
  writeFile(src_.path() + "/pics/sub/two.jpg", "two");
  writeFile(src_.path() + "/a.txt", "alpha");
  SendTab* t = build();
  ASSERT_TRUE(Symlink(src_.path() + "/pics", sendFolder({"pics"})));
  ASSERT_TRUE(Symlink(src_.path() + "/a.txt", sendFolder({"a.txt"})));
  t->queue()->reloadQueue();
  ASSERT_TRUE(waitFor([&] { return t->queue()->rows().size() == 4; }));
  QueuePaths q = collectQueuePaths(t->queue()->rows());
  std::sort(q.send.begin(), q.send.end());
  std::sort(q.allowed.begin(), q.allowed.end());
  EXPECT_EQ(q.send, (std::vector<std::string>{src_.path() + "/a.txt", src_.path() + "/pics"}));
  EXPECT_EQ(q.allowed, (std::vector<std::string>{src_.path() + "/a.txt", src_.path() + "/pics/one.jpg",
                                                 src_.path() + "/pics/sub/two.jpg"}));
}

FileInfo entry(std::string source, std::string remote, std::string name, bool temp = false) {
  FileInfo f;
  f.FolderSource = std::move(source);
  f.FolderRemote = std::move(remote);
  f.Name = std::move(name);
  f.TempFile = temp;
  return f;
}

std::vector<std::string> names(const std::vector<FileInfo>& v) {
  std::vector<std::string> out;
  for (const auto& f : v) out.push_back(f.FolderRemote + f.Name);
  return out;
}

TEST(SendDriverFilter, ExclusionsAllowedPathsAndFolderCount) {
  EXPECT_EQ(exclude(" Tmp, ,.GIT ,,x"), (std::vector<std::string>{"tmp", ".git", "x"}));
  EXPECT_TRUE(exclude("").empty());

  FilesInfo in;
  in.files = {entry("/src", "./", "a.txt"), entry("/src", "./", "b.txt"), entry("/src/pics", "pics/", "one.jpg"),
              entry("/tmpsrc", "./", "c.txt"), entry("/src/pics/TMP", "pics/TMP/", "x.jpg"),
              entry("/staging", "./", "pics.zip", true)};
  in.emptyFolders = {entry("", "pics/empty/", ""), entry("", "pics/tmp/", "")};
  in.folderCount = 99;

  struct Case {
    std::vector<std::string> exclusions, allowed, files, empty;
    int64_t folders;
  };
  const Case cases[] = {
      // ".", "pics", "pics/TMP" and the two empty folders: "pics/TMP" and "pics/tmp" differ.
      {{}, {}, names(in.files), {"pics/empty/", "pics/tmp/"}, 5},
      // "tmp" in a remote path in any case goes; in the source folder alone it does not.
      {{"tmp"}, {}, {"./a.txt", "./b.txt", "pics/one.jpg", "./c.txt", "./pics.zip"}, {"pics/empty/"}, 3},
      // Only named files stay, the archive of a queued folder and the empty folders too.
      {{}, {"/src/a.txt", "/src/pics/one.jpg"}, {"./a.txt", "pics/one.jpg", "./pics.zip"}, {"pics/empty/", "pics/tmp/"}, 4},
      {{"one"}, {"/src/pics/one.jpg"}, {"./pics.zip"}, {"pics/empty/", "pics/tmp/"}, 3},
  };
  for (const Case& c : cases) {
    FilesInfo out = filter(in, c.exclusions, c.allowed);
    EXPECT_EQ(names(out.files), c.files);
    EXPECT_EQ(names(out.emptyFolders), c.empty);
    EXPECT_EQ(out.folderCount, c.folders);
  }
}

TEST(SendDriverTexts, ResultTextsOfASend) {
  EXPECT_EQ(sendResultText(std::nullopt, "a.txt"), "Sent file: a.txt");
  EXPECT_EQ(sendResultText(std::nullopt, ""), "Sent file: ");
  EXPECT_EQ(sendResultText(Error("could not connect to 127.0.0.1:1: refused"), "a.txt"),
            "send: could not connect to 127.0.0.1:1: refused");
  for (const Error& e : {Error("EOF"), Wrap(Error("EOF"), "problem with decoding"), Error("context canceled"),
                         Error("peer error: refusing files")})
    EXPECT_EQ(sendResultText(e, "a.txt"), "send: Receive cancelled.") << e.text();
  // A receiver's own failure names its cause.
  EXPECT_EQ(sendResultText(Error("peer error: refusing files: write big.bin: No space left on device"), "big.bin"),
            "send: the receiver stopped: write big.bin: No space left on device");
}

class SendDriverOptions : public test::SendDriverFixture {};

TEST_F(SendDriverOptions, OptionsComeFromThePreferencesAndTheRelayDefaults) {
  Preferences& p = prefs();
  ASSERT_TRUE(p.SetString("relay-address", "127.0.0.1:9100"));
  ASSERT_TRUE(p.SetString("relay6", ""));
  ASSERT_TRUE(p.SetString("relay-ports", "9100, 9101,9102"));
  ASSERT_TRUE(p.SetSecret("relay-password", "pw-from-store"));
  ASSERT_TRUE(p.SetString("debug-level", "trace"));
  ASSERT_TRUE(p.SetString("pake-curve", "p384"));
  ASSERT_TRUE(p.SetString("zorv-hash", "imohash"));
  ASSERT_TRUE(p.SetString("upload-throttle", "5M"));
  ASSERT_TRUE(p.SetString("multicast-address", "239.1.2.3"));
  ASSERT_TRUE(p.SetString("exclude", "A,b "));
  ASSERT_TRUE(p.SetString("host", "..."));
  ASSERT_TRUE(p.SetBool("disable-compression", true));
  ASSERT_TRUE(p.SetBool("git", true));
  Options o = sendOptions("1234-code-words-here", false, true);
  EXPECT_TRUE(o.IsSender && o.NoPrompt && o.DisableClipboard && o.Debug && o.ZipFolder && o.GitIgnore && o.NoCompress);
  EXPECT_FALSE(o.Stdout || o.Ask || o.SendingText || o.Overwrite || o.TestFlag || o.ShowQrCode || o.ExtendedClipboard);
  EXPECT_FALSE(o.NoMultiplexing || o.DisableLocal || o.OnlyLocal);
  EXPECT_EQ(o.SharedSecret, "1234-code-words-here");
  EXPECT_EQ(o.RoomName, "");
  EXPECT_EQ(o.RelayAddress, "127.0.0.1:9100");
  EXPECT_EQ(o.RelayPorts, (std::vector<std::string>{"9100", " 9101", "9102"}));  // parts are not trimmed
  EXPECT_EQ(o.RelayPassword, "pw-from-store");
  EXPECT_EQ(o.Curve, "p384");
  EXPECT_EQ(o.HashAlgorithm, "imohash");
  EXPECT_EQ(o.ThrottleUpload, "5M");
  EXPECT_EQ(o.MulticastAddress, "239.1.2.3");
  EXPECT_EQ(o.Exclude, (std::vector<std::string>{"a", "b"}));

  // The WebDAV panel forwards over one data connection; a local relay host rules out local paths;
  // without any relay address only local transfers remain.
  ASSERT_TRUE(p.SetString("host", "127.0.0.1"));
  ASSERT_TRUE(p.SetString("relay-address", ""));
  ASSERT_TRUE(p.SetString("debug-level", "info"));
  o = sendOptions("1234-code-words-here", true, false);
  EXPECT_TRUE(o.NoMultiplexing && o.DisableLocal && o.OnlyLocal);
  EXPECT_FALSE(o.Debug || o.ZipFolder);
  FileInfo nul = placeholderEntry();
  EXPECT_EQ(joinPath(nul.FolderSource, nul.Name), "/dev/null");
}

}  // namespace
}  // namespace zorv::app
