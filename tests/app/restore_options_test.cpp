// Restore mode: what an options file gives, and the Restore check on the real Settings tab
// (locking, the toast for a missing file, the snapshot put back, the password's source).
#include <gtest/gtest.h>

#include <fstream>

#include <QCheckBox>
#include <QLineEdit>
#include <QtTest/QTest>

#include "base/log.hpp"
#include "models/models.hpp"
#include "prefs/options_file.hpp"
#include "settings/restore_options.hpp"
#include "prefs/select_widget.hpp"
#include "settings_test_util.hpp"
#include "widgets/toast.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {

using RestoreFile = test::SettingsStores;

// Replaces whatever the file held, so one path can serve several cases. The stream is a temporary
// that closes at the end of the statement, so the text is on disk before the caller reads it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct FileCase {
  const char* name;
  const char* json;
  // Filled by position: relay address, IPv6 address, ports, password, DisableLocal, OnlyLocal,
  // curve, hash, GitIgnore, Overwrite.
  GuiPrefsData want;
};

TEST_F(RestoreFile, OptionsFilesGiveTheirTenValues) {
  std::string def = models::DefaultRelayAddress(), def6 = models::DefaultRelayAddress6();
  const FileCase cases[] = {
      {"default hosts", R"({"RelayAddress": "default", "RelayAddress6": "default", "Curve": "p256", "HashAlgorithm": "xxhash"})",
       {def, def6, "", "", false, false, "p256", "xxhash", false, false}},
      {"non-default hosts", R"({"RelayAddress": "non-default: 192.0.2.7:9009", "RelayAddress6": "non-default: [2001:db8::7]:9009"})",
       {"192.0.2.7:9009", "[2001:db8::7]:9009", "", "", false, false, "", "", false, false}},
      {"ports list", R"({"RelayPorts": ["9010", "9011", "9012", "9013"]})",
       {"", "", "9010,9011,9012,9013", "", false, false, "", "", false, false}},
      {"null ports, no curve", R"({"RelayPorts": null, "HashAlgorithm": "md5", "DisableLocal": true, "OnlyLocal": true,
          "GitIgnore": true, "Overwrite": true, "RelayPassword": "in-file"})",
       {"", "", "", "in-file", true, true, "", "md5", true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path() + "/case.json";
    writeText(path, c.json);
    auto got = guiPrefsFromOptionsFile(path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // Unreadable or malformed files are errors that say what is wrong.
  auto missing = guiPrefsFromOptionsFile(dir.path() + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos);
  writeText(dir.path() + "/bad.json", "{\"RelayAddress\": ");
  EXPECT_FALSE(guiPrefsFromOptionsFile(dir.path() + "/bad.json"));
  // Valid JSON with a number where the list belongs: the whole file is refused, rather than the
  // one key being skipped.
  writeText(dir.path() + "/wrong.json", R"({"RelayPorts": 5})");
  EXPECT_FALSE(guiPrefsFromOptionsFile(dir.path() + "/wrong.json"));
}

// Drives the real Settings page inside a shown window and collects the log lines, so a test can
// compare the preferences, the widgets and the log after each click on the Restore check.
class RestoreTab : public RestoreFile {
 protected:
  void SetUp() override {
    RestoreFile::SetUp();
    window.resize(350, 700);
    window.show();
    log::SetLevel("debug");
    log::SetOutput([this](std::string_view l) { lines.emplace_back(l); });
  }
  // The log sink holds a pointer to this fixture, so it is removed first. The page goes next,
  // while the window and the stores set up by the base still exist.
  void TearDown() override {
    log::SetOutput({});
    page.reset();
    RestoreFile::TearDown();
  }
  void build() {
    // The new page is built before reset deletes the old one, so on a rebuild both exist for a
    // moment. The window becomes the Qt parent, but the pointer still deletes the page; Qt then
    // drops it from the window's children, so it is not deleted twice.
    page.reset(settingsTabItem(qApp, &window).content);
    page->setParent(&window);
  }
  QCheckBox* restoreCheck() { return page->findChild<QCheckBox*>("settings-restore"); }
  // Looked up by object name on every call, because a widget pointer kept across build() would
  // belong to the deleted page.
  QLineEdit* entry(const char* key) { return page->findChild<QLineEdit*>(QString("settings-") + key); }
  GuiPrefsData now() { return saveBindingsToStruct(restoreBindings(prefs())); }
  bool logged(const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void setAll(const GuiPrefsData& d) { applyStructToBindings(restoreBindings(prefs()), d); }
  // The flag picks the file: true writes the send options, false the receive options. It has to
  // agree with the "send" preference when the check is clicked, or the restore looks at the other
  // file.
  void writeOptions(bool send, const Options& o) {
    ASSERT_TRUE(WriteOptionsFile(getConfigFile(true, send), o));
  }

  QWidget window;
  std::unique_ptr<QWidget> page;
  std::vector<std::string> lines;
};

TEST_F(RestoreTab, NoFileShowsAToastAndUnticks) {
  GuiPrefsData before{"relay.mine:9009", "", "9009,9010", "pw-mine", true, false, "p384", "md5", true, false};
  build();  // the relay row applies the current profile: the values are set afterwards
  setAll(before);
  restoreCheck()->click();
  // The click ticks the check and the failed load unticks it again, so widget and preference both
  // end up off with nothing locked.
  EXPECT_FALSE(restoreCheck()->isChecked());
  EXPECT_FALSE(prefs().Bool("restore"));
  auto toasts = window.findChildren<Toast*>();
  ASSERT_EQ(toasts.size(), 1);
  EXPECT_TRUE(toasts[0]->message.contains("receive.json"));
  EXPECT_TRUE(logged("Failed to load settings: open "));
  // Unticking after a failed load is not a restore: there is no snapshot to put back, and the
  // values set above must stay as they were.
  EXPECT_FALSE(logged("GUI settings restored"));
  EXPECT_FALSE(isLocked(entry("relay6")));
  EXPECT_TRUE(page->findChild<Select*>("settings-pake-curve")->isEnabled());
  EXPECT_EQ(now(), before);
}

TEST_F(RestoreTab, OnThenOffGivesBackTheTenValues) {
  // The four booleans are the exact opposites of those the file gives, and the strings differ too,
  // so a field missed in either direction shows up in the comparison.
  GuiPrefsData mine{"relay.mine:9009", "[2001:db8::1]:9009", "9009,9010", "pw-mine", false, true, "p384", "md5", false, true};
  build();
  setAll(mine);
  Options o;
  o.RelayAddress = "non-default: 192.0.2.9:9009";
  o.RelayAddress6 = "default";
  o.RelayPorts = {"9010", "9011", "9012", "9013"};
  o.RelayPassword = "pw-theirs";  // the writer moves it into the secret store
  o.DisableLocal = true;
  o.Curve = "";  // a file without a curve
  o.HashAlgorithm = "highway";
  o.GitIgnore = true;
  writeOptions(false, o);
  restoreCheck()->click();
  ASSERT_TRUE(prefs().Bool("restore"));
  // OnlyLocal and Overwrite are not set in the options and the curve is empty, yet all three
  // replace the user's true, true and "p384": the restore takes over every field, not just those
  // the file fills.
  GuiPrefsData theirs{"192.0.2.9:9009", models::DefaultRelayAddress6(), "9010,9011,9012,9013", "pw-theirs",
                      true, false, "", "highway", true, false};
  EXPECT_EQ(now(), theirs);
  EXPECT_EQ(prefs().String("relay-password"), "");  // the password stays in the secret store
  test::drainEvents();
  EXPECT_EQ(page->findChild<Select*>("settings-pake-curve")->Selected, "");
  EXPECT_EQ(page->findChild<Select*>("settings-zorv-hash")->Selected, "highway");
  EXPECT_EQ(entry("relay-ports")->text(), "9010,9011,9012,9013");
  // Locked: edits of every locked entry are undone (to the restored value it shows), selects and
  // checks are disabled.
  const std::pair<const char*, std::string> shown[] = {{"relay-address", "192.0.2.9:9009"},
                                                       {"relay6", models::DefaultRelayAddress6()},
                                                       {"relay-ports", "9010,9011,9012,9013"},
                                                       {"relay-password", "pw-theirs"}};
  for (const auto& [key, text] : shown) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(isLocked(entry(key)));
    // With the text selected, an entry that accepted the key would hold just "x", so an unchanged
    // text proves the edit was undone.
    entry(key)->selectAll();
    QTest::keyClicks(entry(key), "x");
    EXPECT_EQ(entry(key)->text().toStdString(), text);
  }
  // The undone edits must not have reached the preferences behind the entries either.
  EXPECT_EQ(now(), theirs);
  EXPECT_FALSE(page->findChild<QCheckBox*>("settings-git")->isEnabled());
  EXPECT_FALSE(page->findChild<Select*>("settings-zorv-hash")->isEnabled());
  // Choosing a profile writes its relay values into the preferences, which would overwrite the
  // restored ones, so this select is locked with the rest.
  EXPECT_FALSE(page->findChild<Select*>("relayProfileSelect")->isEnabled());

  restoreCheck()->click();
  EXPECT_FALSE(prefs().Bool("restore"));
  EXPECT_EQ(now(), mine);
  EXPECT_TRUE(logged("GUI settings restored"));
  EXPECT_FALSE(isLocked(entry("relay-address")));
  EXPECT_TRUE(page->findChild<QCheckBox*>("settings-git")->isEnabled());
  // Logging runs at debug level here, so this covers the most detailed output of both the restore
  // and the way back.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("pw-mine"), std::string::npos) << l;
    EXPECT_EQ(l.find("pw-theirs"), std::string::npos) << l;
  }
}

TEST_F(RestoreTab, PasswordComesFromTheFileOrElseTheSecretStore) {
  struct Case {
    const char* name;
    const char* fileText;  // nullptr: written by the options writer with the password below
    const char* written;
    const char* want;
  } cases[] = {
      {"secret store", nullptr, "pw-saved", "pw-saved"},
      {"clear text of an older file", R"({"RelayPassword": "pw-old"})", nullptr, "pw-old"},
      {"none anywhere", R"({"RelayPassword": ""})", nullptr, ""},
  };
  // The cases share one secret store, so each first deletes the password saved for send.json.
  // Otherwise "pw-saved" from the first case could turn up in the last one, which expects none.
  // The user's own password is set after build(), since building applies the current relay
  // profile.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Secrets()->Delete("send.json/RelayPassword");
    build();
    (void)prefs().SetSecret("relay-password", "pw-mine");
    if (c.fileText) {
      writeText(getConfigFile(true, true), c.fileText);
    } else {
      Options o;
      o.RelayPassword = c.written;
      writeOptions(true, o);
    }
    (void)prefs().SetBool("send", true);
    restoreCheck()->click();
    EXPECT_EQ(prefs().Secret("relay-password"), c.want);
    restoreCheck()->click();
    // Even where the file gave an empty password, unticking brings the user's own back.
    EXPECT_EQ(prefs().Secret("relay-password"), "pw-mine");
  }
}

TEST_F(RestoreTab, TheCheckFollowsThePreferenceAndARebuildKeepsRestoredValues) {
  Options o;
  o.RelayAddress = "non-default: 198.51.100.1";
  writeOptions(false, o);
  build();
  // Writing the options file changes nothing by itself; it is read when restore is switched on.
  EXPECT_FALSE(restoreCheck()->isChecked());
  EXPECT_FALSE(isLocked(entry("relay-address")));
  (void)prefs().SetBool("restore", true);  // through the binding: the check follows and restores
  EXPECT_TRUE(restoreCheck()->isChecked());
  EXPECT_EQ(prefs().String("relay-address"), "198.51.100.1");
  EXPECT_TRUE(isLocked(entry("relay-address")));
  // A rebuild (a theme change, say) with restore on reads the file again and snapshots the
  // restored values, so switching off keeps them.
  build();
  EXPECT_TRUE(restoreCheck()->isChecked());
  EXPECT_TRUE(isLocked(entry("relay-address")));
  restoreCheck()->click();
  EXPECT_FALSE(isLocked(entry("relay-address")));
  EXPECT_EQ(prefs().String("relay-address"), "198.51.100.1");
}

}  // namespace
}  // namespace zorv::app
