// The mobile intent loop: texts pushed into its queues reach the latest Send tab through the loop's
// worker. Share links fill the code phrase and the relay profile; other texts open, are ignored or
// are queued as the loop's rules say.
#include <filesystem>
#include <fstream>

#include <QLabel>
#include <QLineEdit>

#include "core/app.hpp"
#include "mobile/intent_loop.hpp"
#include "prefs/link_settings.hpp"
#include "relay/relay_profiles.hpp"
#include "relay_test_util.hpp"
#include "send_driver_test_util.hpp"
#include "codes/share_link.hpp"
#include "staging_test_util.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {

using test::drainEvents;
using test::waitFor;
using test::ui;

class IntentLoopTest : public test::SendDriverFixture {
 protected:
  void SetUp() override {
    SendDriverFixture::SetUp();
    ctx_ = Context::WithCancel(Context::Background());
    tab_ = build();
    startIntentLoop(ctx_);
    ASSERT_TRUE(intentLoopRunning());
  }
  void TearDown() override {
    ctx_->Cancel();
    EXPECT_TRUE(waitFor([] { return !intentLoopRunning(); }));
    while (deepLinkChan().TryReceive() || sharedTextChan().TryReceive() || lifecycleChan().TryReceive()) {
    }
    SendDriverFixture::TearDown();
  }
  // Pushes text and a share link behind it: once the link's profile name is stored, the text has
  // been handled (the link keeps the relay address as it was).
  void push(const std::string& text) {
    static int n = 0;
    std::string marker = "marker-" + std::to_string(++n);
    ASSERT_TRUE(deepLinkChan().TrySend(text));
    ASSERT_TRUE(deepLinkChan().TrySend(toURI({"9000-" + marker, marker, prefs().String("relay-address")})));
    ASSERT_TRUE(waitFor([&] { return prefs().String("new-relay") == marker; })) << text;
  }
  size_t opened() {
    std::lock_guard lock(platform_->mu);
    return platform_->opened.size();
  }

  Ctx ctx_;
  SendTab* tab_ = nullptr;
};

TEST_F(IntentLoopTest, ShareLinksFillTheCodeAndTheRelayProfile) {
  struct Case {
    std::vector<std::string> lines;  // code, profile, relay, IPv6 relay, ports
    std::string code, profile, relay, relay6, ports;
  } cases[] = {
      {{"4821-amber-tunnel-link", "home", "relay.example:9009", "[::1]:9009", "9009,9010"},
       "4821-amber-tunnel-link", "home", "relay.example:9009", "[::1]:9009", "9009,9010"},
      // A link of a code alone empties the relay settings it does not carry.
      {{"5511-code-only-link"}, "5511-code-only-link", "", "", "", ""},
      {{"6612-wormhole-profile", "mailbox", "ws://127.0.0.1:4000/v1"}, "6612-wormhole-profile", "mailbox",
       "ws://127.0.0.1:4000/v1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(deepLinkChan().TrySend(toURI(c.lines)));
    ASSERT_TRUE(waitFor([&] { return ui(tab_).code->text().toStdString() == c.code; }));
    drainEvents();
    const Preferences& p = prefs();
    EXPECT_EQ(p.String("secret"), c.code);
    EXPECT_EQ(p.String("new-relay"), c.profile);
    EXPECT_EQ(p.String("relay-address"), c.relay);
    EXPECT_EQ(p.String("relay6"), c.relay6);
    EXPECT_EQ(p.String("relay-ports"), c.ports);
    if (!c.profile.empty()) {
      EXPECT_EQ(relayName(), c.profile);
      auto relays = getRelays();
      auto it = std::find_if(relays.begin(), relays.end(), [&](const Relay& r) { return r.Name == c.profile; });
      ASSERT_NE(it, relays.end());
      EXPECT_EQ(it->Address, c.relay);
      EXPECT_EQ(it->Ports, c.ports);
    }
  }
}

// A preference file that cannot be written: the link's relay is still the one used (kept in memory),
// and the window the link landed in says it was not stored, once for all of the link's writes.
TEST_F(IntentLoopTest, AShareLinkThatCannotBeStoredIsShownToTheUser) {
  std::ofstream(store_.path() + "/not-a-folder") << "x";
  auto writable = setPrefs(std::make_shared<Preferences>(store_.path() + "/not-a-folder/preferences.json"));
  ASSERT_TRUE(deepLinkChan().TrySend(toURI({"7731-unstored-share-link", "cellar", "192.0.2.9:9009"})));
  ASSERT_TRUE(waitFor([&] { return prefs().String("new-relay") == "cellar"; }));
  drainEvents();
  EXPECT_EQ(ui(tab_).code->text().toStdString(), "7731-unstored-share-link");
  EXPECT_EQ(prefs().String("relay-address"), "192.0.2.9:9009");
  int notices = 0;
  for (auto* l : tab_->window()->findChildren<QLabel*>("toastText")) notices += l->text().startsWith("Not stored");
  EXPECT_EQ(notices, 1);
  setPrefs(writable);
}

TEST_F(IntentLoopTest, OtherTextsOpenAreIgnoredOrChangeNothing) {
  (void)prefs().SetString("relay-address", "kept.example:9009");
  // "App info" opens the application's settings screen and changes no preference.
  size_t before = opened();
  push(toURI({"App info", "other", "changed.example:1"}));
  EXPECT_GT(opened(), before);
  EXPECT_EQ(prefs().String("relay-address"), "kept.example:9009");
  // A WebDAV link opens in its http form, marked as the local peer's.
  before = opened();
  push("dav://127.0.0.1:8080/folder/");
  ASSERT_EQ(opened(), before + 1);
  {
    std::lock_guard lock(platform_->mu);
    EXPECT_EQ(platform_->opened.back().scheme().toStdString(), "http");
    EXPECT_TRUE(platform_->opened.back().query().contains("peer=local"));
  }
  // Web pages and empty texts are not for the loop; a broken link is no link.
  before = opened();
  push("https://example.org/page");
  push("");
  push(shareLinkBase + "%%%not-base64");
  EXPECT_EQ(opened(), before);
  EXPECT_EQ(prefs().String("relay-address"), "kept.example:9009");
}

TEST_F(IntentLoopTest, SharedFilesAndTextsAreQueuedOnceAndNotWhileSending) {
  test::TempDir src;
  std::string file = src.path() + "/shared.txt";
  test::writeFile(file, "a shared file");
  push(QUrl::fromLocalFile(QString::fromStdString(file)).toString().toStdString());
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(stagingDir({"shared.txt"})); }));

  ASSERT_TRUE(sharedTextChan().TrySend("a shared text"));
  ASSERT_TRUE(sharedTextChan().TrySend("a shared text"));
  std::string item = stagingDir({hashToFilename("a shared text")});
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(item); }));
  drainEvents();
  EXPECT_EQ(test::readFile(item), "a shared text");
  EXPECT_EQ(tab_->queue()->rows().snapshot().size(), 2u);

  // While a send runs the code entry is locked: nothing more is queued.
  tab_->lockInputs(false, false);
  ASSERT_TRUE(sharedTextChan().TrySend("text during a send"));
  std::string other = src.path() + "/during.txt";
  test::writeFile(other, "during");
  ASSERT_TRUE(deepLinkChan().TrySend(QUrl::fromLocalFile(QString::fromStdString(other)).toString().toStdString()));
  ASSERT_TRUE(lifecycleChan().TrySend("resume"));
  push("");
  tab_->showIdle(false);
  EXPECT_FALSE(std::filesystem::exists(stagingDir({hashToFilename("text during a send")})));
  EXPECT_FALSE(std::filesystem::exists(stagingDir({"during.txt"})));
}

// The loop serves the queues of the App that started it: a graphical start makes its own App, and
// what the shell hands that App's queues must reach the loop.
struct IntentLoopOfAnApp : test::FreshRelayStores {};

TEST_F(IntentLoopOfAnApp, TakesTheTextsOfItsOwnApp) {
  App app;
  setPrefs(std::make_shared<Preferences>(dir.path() + "/own-app-prefs.json"));
  Ctx ctx = Context::WithCancel(Context::Background());
  startIntentLoop(ctx);
  ASSERT_TRUE(intentLoopRunning());
  ASSERT_TRUE(deepLinkChan().TrySend(toURI({"8841-own-app-link", "own-app", "192.0.2.10:9009"})));
  EXPECT_TRUE(waitFor([] { return prefs().String("new-relay") == "own-app"; }));
  EXPECT_EQ(prefs().String("relay-address"), "192.0.2.10:9009");
  ctx->Cancel();
  EXPECT_TRUE(waitFor([] { return !intentLoopRunning(); }));
}

}  // namespace
}  // namespace zorv::app
