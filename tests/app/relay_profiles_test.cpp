// Relay profiles: the stored list, the profile row's handlers, pasted links, address matching.
#include <algorithm>

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "prefs/prefs.hpp"
#include "relay/relay_profiles.hpp"
#include "relay_test_util.hpp"
#include "prefs/select_widget.hpp"

namespace zorv::app {
namespace {

using test::waitFor;

Relay named(std::string name, std::string address = "") {
  Relay r;
  r.Name = std::move(name);
  r.Address = std::move(address);
  return r;
}

struct Profiles : test::FreshRelayStores {
  void SetUp() override {
    FreshRelayStores::SetUp();
    window.resize(350, 700);
    window.show();
  }
  void TearDown() override {
    hostRecheck() = nullptr;
    relaySelectorRefresh() = nullptr;
    row.reset();
    FreshRelayStores::TearDown();
  }
  RelaySelector build() {
    RelaySelector s = createRelaySelector(nullptr, &window);
    row.reset(s.row);
    return s;
  }
  bool toasted(const std::string& text) {
    return waitFor([&] {
      for (auto* l : window.findChildren<QLabel*>("toastText"))
        if (l->text().toStdString() == text) return true;
      return false;
    });
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& r : getRelays()) out.push_back(r.Name);
    return out;
  }
  QWidget window;
  std::unique_ptr<QWidget> row;
};

TEST_F(Profiles, StoredListEdgeCases) {
  Preferences& p = prefs();
  ASSERT_TRUE(p.SetString("relay-address", "relay.test:9009"));
  // Never stored, and unreadable: the default profile from the relay settings.
  for (std::string stored : {"", "{not json", "{\"a\":1}"}) {
    ASSERT_TRUE(p.SetString("relay-profiles", stored));
    auto list = getRelays();
    ASSERT_EQ(list.size(), 1u) << stored;
    EXPECT_EQ(list[0].Name, "default");
    EXPECT_EQ(list[0].Address, "relay.test:9009");
  }
  EXPECT_EQ(p.String("relay-profiles"), "{\"a\":1}");  // not written back until a save
  ASSERT_TRUE(p.SetString("relay-profiles", "[]"));
  EXPECT_TRUE(getRelays().empty());
  auto s = build();
  EXPECT_TRUE(s.select->Options.empty());
  EXPECT_EQ(s.select->Selected, "");

  // An older list with the password in it: read, then moved into the secret store on save.
  ASSERT_TRUE(p.SetString("relay-profiles",
                          R"([{"name":"old","address":"a:1","password":"clear","extra":5},{"name":"b"}])"));
  auto list = getRelays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Password, "clear");
  EXPECT_EQ(list[1].Address, "");
  ASSERT_TRUE(saveRelays(nullptr, list));
  EXPECT_EQ(p.String("relay-profiles"),
            R"([{"name":"old","address":"a:1","address6":"","ports":"","password":"","socks4":"","connect":""},)"
            R"({"name":"b","address":"","address6":"","ports":"","password":"","socks4":"","connect":""}])");
  EXPECT_EQ(getRelays()[0].Password, "clear");
  // Deleting a profile deletes its password.
  ASSERT_TRUE(saveRelays(nullptr, {getRelays()[1]}));
  ASSERT_TRUE(saveRelays(nullptr, {getRelays()[0], named("old")}));
  EXPECT_EQ(getRelays()[1].Password, "");
}

TEST_F(Profiles, FirstStartSaveAndDelete) {
  Preferences& p = prefs();
  writeStartDefaults(p, "en-US", "relay.test", "relay6.test");
  int rechecks = 0;
  hostRecheck() = [&] { ++rechecks; };
  auto s = build();
  EXPECT_EQ(s.select->Options, std::vector<std::string>{"default"});
  EXPECT_EQ(s.select->Selected, "default");
  EXPECT_EQ(relayName(), "default");
  EXPECT_EQ(p.String("relay6"), "relay6.test");  // the first build keeps the IPv6 relay

  // Empty Name entry: the current profile takes the six values.
  ASSERT_TRUE(p.SetString("relay-ports", "9100,9101"));
  ASSERT_TRUE(p.SetSecret("relay-password", "pw1"));
  s.saveButton->click();
  EXPECT_TRUE(toasted("Ok"));
  EXPECT_EQ(getRelays()[0].Ports, "9100,9101");
  EXPECT_EQ(getRelays()[0].Password, "pw1");
  EXPECT_EQ(p.String("relay-profiles").find("pw1"), std::string::npos);

  // A new name: appended, selected, the entry emptied; the icon shows what a save would do.
  QTest::keyClicks(s.nameEntry, "c");
  EXPECT_EQ(s.saveButton->property("icon-name").toString(), "contentAdd");
  ASSERT_TRUE(p.SetString("relay-address", "c.test"));
  QTest::keyClick(s.nameEntry, Qt::Key_Return);
  EXPECT_EQ(names(), (std::vector<std::string>{"default", "c"}));
  EXPECT_EQ(relayName(), "c");
  EXPECT_EQ(s.nameEntry->text(), "");
  EXPECT_EQ(p.String("new-relay"), "");
  QTest::keyClicks(s.nameEntry, "default");
  EXPECT_EQ(s.saveButton->property("icon-name").toString(), "viewRefresh");
  s.nameEntry->clear();
  ASSERT_TRUE(p.SetString("relay-address", "b.test"));
  QTest::keyClicks(s.nameEntry, "b");
  s.saveButton->click();
  // Options sorted; the fallback after deleting the current one is the first stored.
  EXPECT_EQ(s.select->Options, (std::vector<std::string>{"b", "c", "default"}));
  EXPECT_EQ(s.select->Selected, "b");
  s.deleteButton->click();
  EXPECT_EQ(names(), (std::vector<std::string>{"default", "c"}));
  EXPECT_EQ(s.select->Selected, "default");
  EXPECT_EQ(p.String("relay-address"), "relay.test");  // applied
  EXPECT_EQ(p.Secret("relay-password"), "pw1");
  EXPECT_GT(rechecks, 0);

  // Choosing again applies again.
  ASSERT_TRUE(p.SetString("relay-address", "typed.test"));
  s.select->updateSelected("default");
  EXPECT_EQ(p.String("relay-address"), "relay.test");

  s.select->updateSelected("c");
  s.deleteButton->click();
  ASSERT_EQ(names(), std::vector<std::string>{"default"});
  s.deleteButton->click();
  EXPECT_TRUE(toasted("Last item of list"));
  EXPECT_EQ(names(), std::vector<std::string>{"default"});
}

TEST_F(Profiles, PastedLinkNeverTakesAPasswordToAnotherRelay) {
  Preferences& p = prefs();
  auto s = build();
  auto paste = [&](const std::string& address) {
    ASSERT_TRUE(p.SetString("new-relay", "home"));
    ASSERT_TRUE(p.SetString("relay-address", address));
    ASSERT_TRUE(p.SetString("relay6", ""));
    ASSERT_TRUE(p.SetString("relay-ports", "9009"));
    addCurrentRelay();
  };
  paste("203.0.113.1:9009");
  EXPECT_EQ(relayName(), "home");
  EXPECT_EQ(s.select->Selected, "home");
  EXPECT_EQ(p.Secret("relay-password"), "");  // the default password applies
  // The user stores a password and a proxy for home.
  ASSERT_TRUE(p.SetSecret("relay-password", "home-pw"));
  ASSERT_TRUE(p.SetString("socks5", "socks5://proxy"));
  s.saveButton->click();
  // The same link again: home keeps what it knew.
  paste("203.0.113.1:9009");
  EXPECT_EQ(p.Secret("relay-password"), "home-pw");
  EXPECT_EQ(p.String("socks5"), "socks5://proxy");
  // A link naming home with another relay: home keeps its password and proxies for its own
  // relay, and the link's relay is saved beside it, without them, and chosen.
  paste("198.51.100.7:9009");
  EXPECT_EQ(p.Secret("relay-password"), "");
  EXPECT_EQ(p.String("socks5"), "");
  Relay other = getRelayByAddress(nullptr, "198.51.100.7");
  EXPECT_EQ(other.Name, "home (2)");
  EXPECT_EQ(other.Password, "");
  EXPECT_EQ(relayName(), "home (2)");
  auto all = getRelays();
  auto it = std::find_if(all.begin(), all.end(), [](const Relay& r) { return r.Name == "home"; });
  ASSERT_NE(it, all.end());
  Relay home = *it;
  EXPECT_EQ(home.Address, "203.0.113.1:9009");
  EXPECT_EQ(home.Password, "home-pw");
  EXPECT_EQ(home.Socks5, "socks5://proxy");
  // The same link again finds the profile it made.
  paste("198.51.100.7:9009");
  EXPECT_EQ(relayName(), "home (2)");
  EXPECT_EQ(getRelays().size(), 3u);
  // Blank names do nothing.
  ASSERT_TRUE(p.SetString("new-relay", "  "));
  auto before = p.String("relay-profiles");
  addCurrentRelay();
  EXPECT_EQ(p.String("relay-profiles"), before);
}

TEST(CleanAddress, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.1:9009", "203.0.113.1"}, {"[::1]:9009", "[::1]"},  {"203.0.113.1", "203.0.113.1"},
      {"host:http", "host:http"},          {"host:-1", "host"},      {"host:", "host:"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanAddress(in), want) << in;
}

TEST_F(Profiles, GetRelayByAddress) {
  ASSERT_TRUE(saveRelays(nullptr, {named("a", "203.0.113.1:9009"), named("b", "203.0.113.1"), named("c", "198.51.100.1")}));
  EXPECT_EQ(getRelayByAddress(nullptr, "203.0.113.1:9010").Name, "a");
  EXPECT_EQ(getRelayByAddress(nullptr, "198.51.100.1:1").Name, "c");
  EXPECT_EQ(getRelayByAddress(nullptr, "192.0.2.1"), Relay{});
}

}  // namespace
}  // namespace zorv::app
