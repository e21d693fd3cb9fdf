// Preferences: immediate atomic writes, start defaults, secret-backed bindings, and a second
// process reading back what widgets wrote.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

#include "app_test_util.hpp"
#include "core/app_state.hpp"
#include "prefs/prefs.hpp"
#include "widgets/widget_state.hpp"
#include "zorv/saved_options.hpp"

namespace zorv::app {
namespace {

using test::TempDir;

// Changes preferences through the Preferences class or through bound widgets, then reads the
// result back from the JSON file, from a second Preferences object or from a child process.
// Ordinary values live in that file, while the relay password goes to the secret store and leaves
// an empty string behind. The fixture points the data and configuration folders at a temporary
// folder through environment variables, so that the child, which inherits them, finds the same two
// stores. Widget changes made on the GUI thread are checked at once; those from a worker need the
// event loop.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// parse() throws on incomplete JSON, so reading a half-written store fails the test.
nlohmann::json readJSON(const std::string& path) { return nlohmann::json::parse(readFile(path)); }

class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldData_ = envValue("XDG_DATA_HOME");
    setenv("XDG_DATA_HOME", (dir_.path() + "/data").c_str(), 1);
    // The child process finds the same secret store through the configuration folder.
    oldConfig_ = envValue("ZORV_CONFIG_DIR");
    setenv("ZORV_CONFIG_DIR", (dir_.path() + "/config").c_str(), 1);
    std::filesystem::create_directories(dir_.path() + "/config");
    // The current store is taken before it is replaced, so that TearDown can put it back for the
    // tests that follow.
    oldSecrets_ = Secrets();
    SetSecrets(FileSecretStore(secretsPath()));
  }
  void TearDown() override {
    SetSecrets(oldSecrets_);
    setenv("ZORV_CONFIG_DIR", oldConfig_.c_str(), 1);
    setenv("XDG_DATA_HOME", oldData_.c_str(), 1);
  }
  std::string secretsPath() const { return dir_.path() + "/config/secrets.json"; }
  // The path is worked out anew on each call from XDG_DATA_HOME, so it is right only while the
  // fixture's value is set.
  std::string storePath() const { return storageRoot() + "/" + kPreferencesFile; }

  // Reads keys back in a new process of this test binary.
  std::map<std::string, std::string> childRead(const QStringList& keys) {
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    // "--child" makes main() run childMain instead of the tests. Each key carries its kind in
    // front: "s:" for a string, "b:" for a bool, "secret:" for a protected value.
    child.setArguments(QStringList{"--child"} + keys);
    child.start();
    // ASSERT_TRUE would not compile here, because it returns without a value and this method
    // returns a map.
    EXPECT_TRUE(child.waitForFinished(60000));
    std::map<std::string, std::string> out;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
      // The line is cut at its first "=", so a value may contain more of them. Lines without a key
      // in front are skipped.
      auto eq = line.indexOf('=');
      if (eq > 0) out[line.left(eq).toStdString()] = line.mid(eq + 1).toStdString();
    }
    return out;
  }

  TempDir dir_;
  std::string oldData_, oldConfig_;
  std::shared_ptr<SecretStore> oldSecrets_;
};

TEST_F(PrefsTest, StorageRootFollowsXdgDataHomeAndTreatsEmptyAsUnset) {
  EXPECT_EQ(storageRoot(), dir_.path() + "/data/zorv");
  std::string home = envValue("HOME");
  // With an empty value the path falls back to HOME, which main() has already pointed at a
  // temporary folder.
  setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(storageRoot(), home + "/.local/share/zorv");
}

TEST_F(PrefsTest, EveryChangeIsOnDiskAtOnceWithOwnerOnlyMode) {
  Preferences p(storePath());
  ASSERT_TRUE(p.SetString("theme", "grey"));
  ASSERT_TRUE(p.SetBool("git", true));
  ASSERT_TRUE(p.SetInt("tab", 3));
  ASSERT_TRUE(p.SetIntList("accordion", {0, 2}));
  // p is still alive here, so the values are on disk because each setter wrote them and not
  // because a destructor did.
  auto j = readJSON(storePath());
  EXPECT_EQ(j["theme"], "grey");
  EXPECT_EQ(j["git"], true);
  EXPECT_EQ(j["tab"], 3);
  EXPECT_EQ(j["accordion"], nlohmann::json::array({0, 2}));
  struct stat st {};
  ASSERT_EQ(::stat(storePath().c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(storageRoot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside the store.
  for (const auto& e : std::filesystem::directory_iterator(storageRoot())) {
    EXPECT_EQ(e.path().filename(), kPreferencesFile);
  }
  Preferences again(storePath());
  EXPECT_EQ(again.String("theme"), "grey");
  EXPECT_TRUE(again.Bool("git"));
  EXPECT_EQ(again.Int("tab"), 3);
  EXPECT_EQ(again.IntList("accordion"), (std::vector<int>{0, 2}));
}

TEST_F(PrefsTest, AbsentAndMistypedKeysReadAsZeroOrFallback) {
  Preferences p(storePath());
  // A string under a key read as a number counts as absent: Int gives 0 and IntWithFallback gives
  // 4, with no error in either case.
  ASSERT_TRUE(p.SetString("tab", "three"));
  EXPECT_EQ(p.Int("tab"), 0);
  EXPECT_EQ(p.IntWithFallback("tab", 4), 4);
  EXPECT_EQ(p.String("nothing"), "");
  EXPECT_EQ(p.StringWithFallback("nothing", "x"), "x");
  EXPECT_FALSE(p.Bool("nothing"));
  EXPECT_TRUE(p.BoolWithFallback("nothing", true));
  EXPECT_TRUE(p.IntList("nothing").empty());
}

TEST_F(PrefsTest, DamagedFileIsKeptAsideNotOverwritten) {
  std::filesystem::create_directories(storageRoot());
  { std::ofstream(storePath()) << "{\"theme\": \"grey\""; }
  // The stored text lacks its closing brace and cannot be parsed. The object starts empty and puts
  // the damaged text aside while loading, before a later write can replace it.
  Preferences p(storePath());
  EXPECT_EQ(p.String("theme"), "");
  EXPECT_EQ(readFile(storePath() + ".damaged"), "{\"theme\": \"grey\"");
  ASSERT_TRUE(p.SetString("theme", "dark"));
  EXPECT_EQ(readJSON(storePath())["theme"], "dark");
}

TEST_F(PrefsTest, TemporariesOfAKilledWriterAreRemovedAtStart) {
  // A writer that is gone for sure: a child that has exited and been reaped.
  pid_t gone = ::fork();
  // _exit ends the child at once, without running the exit handlers and buffers it copied from the
  // test process.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // Until it is waited for, an exited child still holds its process id and could pass for a
  // running writer.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::filesystem::create_directories(storageRoot());
  // A temporary is named after the store, then the writer's process id, then a number. The id
  // decides whether the file is removed.
  const std::string stale = storePath() + ".tmp." + std::to_string(gone) + ".3";
  const std::string running = storePath() + ".tmp." + std::to_string(::getppid()) + ".0";
  // This name holds no process id, so nothing shows that its writer is gone, and the file stays.
  const std::string other = storePath() + ".tmp.notapid";
  for (const auto& f : {stale, running, other}) std::ofstream(f) << "{\"secret\": \"7311-code-phrase\"}";
  Preferences p(storePath());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(running));  // a live writer may rename it any moment
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(PrefsTest, FreshStartWritesTheDefaultsAndTheDefaultRelayProfile) {
  Preferences p(storePath());
  writeStartDefaults(p, "ja-JP", "relay.example.test", "relay6.example.test");
  writeHideLogoDefault(p);
  auto j = readJSON(storePath());
  const std::map<std::string, nlohmann::json> want = {
      {"lang", "ja-JP"},          {"relay-address", "relay.example.test"}, {"testing", true},
      {"theme", "system"},        {"font", "default"},                     {"debug-level", "debug"},
      {"pake-curve", "p256"},     {"zorv-hash", "xxhash"},                 {"multicast-address", "239.255.255.250"},
      {"current-relay", "default"}, {"remember", true},                    {"send", false},
      {"restore", false},         {"relay6", "relay6.example.test"},       {"overwrite", true},
      {"hide-logo", true},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(j[key], value) << key;
  // The start defaults leave the tab out. It reads as 0 through the absent-key rule.
  EXPECT_FALSE(j.contains("tab"));
  // relay6 is written after the first profile: on a fresh store that profile has no IPv6 relay.
  auto profiles = nlohmann::json::parse(j["relay-profiles"].get<std::string>());
  // The profiles are a JSON text stored inside a string value, which is why they are parsed a
  // second time.
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]["name"], "default");
  EXPECT_EQ(profiles[0]["address"], "relay.example.test");
  for (const char* empty : {"address6", "ports", "password", "socks4", "connect"}) {
    EXPECT_EQ(profiles[0][empty], "") << empty;
  }
  // Key order of the stored profile is fixed.
  EXPECT_EQ(j["relay-profiles"].get<std::string>().find("{\"name\""), 1u);
}

TEST_F(PrefsTest, StoredValuesEvenEmptyOnesSurviveTheDefaults) {
  {
    Preferences p(storePath());
    ASSERT_TRUE(p.SetString("relay-address", ""));
    ASSERT_TRUE(p.SetString("theme", "black"));
    ASSERT_TRUE(p.SetBool("remember", false));
    // Just the missing keys are filled in. The address is present though empty, so it stays empty,
    // while lang is absent and becomes "en-US".
    writeStartDefaults(p, "en-US", "relay.example.test", "");
  }
  auto got = childRead({"s:relay-address", "s:theme", "b:remember", "s:lang"});
  EXPECT_EQ(got["relay-address"], "");
  EXPECT_EQ(got["theme"], "black");
  EXPECT_EQ(got["remember"], "false");
  EXPECT_EQ(got["lang"], "en-US");
  Preferences p(storePath());
  // A second start with other defaults changes nothing, since the first one has already stored a
  // value for each key. The language therefore stays "en-US" and does not become "tr-TR".
  writeStartDefaults(p, "tr-TR", "other.example.test", "");
  EXPECT_EQ(p.String("relay-address"), "");
  EXPECT_EQ(p.String("lang"), "en-US");
}

TEST_F(PrefsTest, StartChecksOfLanguageAndTab) {
  Preferences p(storePath());
  // "!" and the empty string are replaced by "en-US", and the replacement is written back to the
  // store. "ja" is kept as it is, even without a region.
  const std::pair<const char*, const char*> langs[] = {{"!", "en-US"}, {"", "en-US"}, {"tr-TR", "tr-TR"}, {"ja", "ja"}};
  for (const auto& [stored, want] : langs) {
    ASSERT_TRUE(p.SetString("lang", stored));
    EXPECT_EQ(startLanguage(p), want) << stored;
    EXPECT_EQ(p.String("lang"), want) << stored;
  }
  EXPECT_EQ(startTab(p), 0);
  EXPECT_FALSE(p.Has("tab"));  // absent until a tab is selected or a stored one was out of range
  // 7 and -1 are out of range and become 0, in the store as well as in the result. 4 and 2 are
  // valid and stay.
  const std::pair<int, int> tabs[] = {{7, 0}, {-1, 0}, {4, 4}, {2, 2}};
  for (const auto& [stored, want] : tabs) {
    ASSERT_TRUE(p.SetInt("tab", stored));
    EXPECT_EQ(startTab(p), want) << stored;
    EXPECT_EQ(p.Int("tab"), want) << stored;
  }
}

TEST_F(PrefsTest, BoundWidgetsWriteAtOnceAndANewProcessReadsThemBack) {
  auto p = std::make_shared<Preferences>(storePath());
  {
    // The widgets end with this block, while the preferences they are bound to live on outside it.
    QWidget window;
    auto* sendCode = new QLineEdit(&window);
    auto* recvCode = new QLineEdit(&window);
    auto* git = new QCheckBox(&window);
    bindString(sendCode, "secret", *p);
    bindString(recvCode, "secret", *p);
    bindBool(git, "git", *p);
    window.show();
    QTest::keyClicks(sendCode, "1234-word");
    EXPECT_EQ(recvCode->text(), "1234-word");  // both tabs' entries share the key
    QTest::mouseClick(git, Qt::LeftButton);
    // There is no save step: typing and clicking have already changed the file by the time the
    // events return.
    EXPECT_EQ(readJSON(storePath())["secret"], "1234-word");
    // A text the program sets (a pasted link's code) reaches the key as well.
    recvCode->setText("5678-pasted");
    EXPECT_EQ(p->String("secret"), "5678-pasted");
    EXPECT_EQ(sendCode->text(), "5678-pasted");
    // The code is set back so that the child finds "1234-word" and not the pasted one.
    sendCode->setText("1234-word");
    EXPECT_EQ(readJSON(storePath())["git"], true);
    // A change from elsewhere shows in the bound widgets.
    ASSERT_TRUE(p->SetBool("git", false));
    EXPECT_FALSE(git->isChecked());
  }
  // The child prints "absent" for a key that is not in the store, which tells it apart from one
  // stored as an empty string.
  auto got = childRead({"s:secret", "b:git", "s:missing"});
  EXPECT_EQ(got["secret"], "1234-word");
  EXPECT_EQ(got["git"], "false");
  EXPECT_EQ(got["missing"], "absent");
}

TEST_F(PrefsTest, ChangesFromWorkerThreadsReachBoundWidgetsOnTheGuiThread) {
  Preferences p(storePath());
  QLineEdit entry;
  QCheckBox check;
  bindString(&entry, "relay-address", p);
  bindBool(&check, "force-local", p);
  std::thread worker([&] {
    // The widget may skip values in between, but it has to end on the last one, "host49".
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(p.SetString("relay-address", "host" + std::to_string(i)));
    ASSERT_TRUE(p.SetBool("force-local", true));
  });
  worker.join();
  // The worker has finished, yet the widgets change on this thread, so they keep their old content
  // until its events run.
  ASSERT_TRUE(test::waitFor([&] { return entry.text() == "host49" && check.isChecked(); }));
  EXPECT_EQ(readJSON(storePath())["relay-address"], "host49");
}

TEST_F(PrefsTest, RelayPasswordTypedIntoABoundEntryGoesToTheSecretStoreOnly) {
  Preferences p(storePath());
  {
    QLineEdit entry;
    bindString(&entry, "relay-password", p);
    entry.show();
    QTest::keyClicks(&entry, "hunter2-relay");
  }
  std::string file = readFile(storePath());
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
  // The key stays in the file with an empty value. That empty value means the password has to be
  // looked up in the secret store.
  EXPECT_EQ(readJSON(storePath())["relay-password"], "");
  EXPECT_NE(readFile(secretsPath()).find("hunter2-relay"), std::string::npos);
  EXPECT_EQ(*Secrets()->Get("preference/relay-password"), "hunter2-relay");
  EXPECT_EQ(p.Secret("relay-password"), "hunter2-relay");
  // A new entry bound to the key shows the protected value.
  QLineEdit again;
  bindString(&again, "relay-password", p);
  EXPECT_EQ(again.text(), "hunter2-relay");
}

TEST_F(PrefsTest, ClearTextPasswordOfAnOlderVersionWinsAndMovesOnTheNextWrite) {
  {
    Preferences p(storePath());
    // SetString writes the password to the file in clear text, as for any other key, and the next
    // line puts a different one in the secret store. Which of the two Secret() returns is then
    // visible.
    ASSERT_TRUE(p.SetString("relay-password", "old-clear"));
    ASSERT_TRUE(Preferences::SetProtectedValue(preferenceSecretKey("relay-password"), "protected"));
  }
  Preferences p(storePath());
  EXPECT_EQ(p.Secret("relay-password"), "old-clear");
  // SetSecret puts the value in the secret store and empties the one in the file. Without the
  // emptying, the clear text would go on winning over later protected values.
  ASSERT_TRUE(p.SetSecret("relay-password", "old-clear"));
  EXPECT_EQ(readJSON(storePath())["relay-password"], "");
  EXPECT_EQ(p.Secret("relay-password"), "old-clear");
  auto got = childRead({"secret:relay-password"});
  EXPECT_EQ(got["relay-password"], "old-clear");
}

TEST_F(PrefsTest, SecretKeysAreNamespacedByPlace) {
  // A profile named like another place's key still gets a key of its own.
  EXPECT_NE(relayProfileSecretKey("send.json/RelayPassword"), "send.json/RelayPassword");
  // Both places use the name "relay-password" here. With one key for both, saving a profile's
  // password would overwrite the one in the preferences.
  EXPECT_NE(relayProfileSecretKey("relay-password"), preferenceSecretKey("relay-password"));
  EXPECT_NE(relayProfileSecretKey("a"), relayProfileSecretKey("b"));
}

TEST_F(PrefsTest, LockedBoundEntryUndoesEditsAndKeepsTheKey) {
  Preferences p(storePath());
  ASSERT_TRUE(p.SetString("exclude", "node_modules"));
  QLineEdit entry;
  bindString(&entry, "exclude", p);
  entry.show();
  // Locking does not stop the key presses: the entry takes them and puts its old text back. The
  // italic font is the visible sign of the lock.
  allEnabled(false, {&entry});
  EXPECT_TRUE(entry.font().italic());
  QTest::keyClicks(&entry, "xyz");
  EXPECT_EQ(entry.text(), "node_modules");
  EXPECT_EQ(p.String("exclude"), "node_modules");
  allEnabled(true, {&entry});
  EXPECT_FALSE(entry.font().italic());
  // The cursor goes to the end with nothing selected, so the typed text is appended to
  // "node_modules" instead of landing inside it or replacing it.
  entry.end(false);
  QTest::keyClicks(&entry, ",dist");
  EXPECT_EQ(p.String("exclude"), "node_modules,dist");
}

}  // namespace
}  // namespace zorv::app
