// The Receive tab's own controls and the receive driver's options: pasting links and text,
// clearing, cancelling with no receive, remove-all on an empty list, the refusals before a
// receive starts, and the engine options made from the preferences.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_test_util.hpp"
#include "prefs/prefs.hpp"
#include "receive/recv_controller.hpp"
#include "receive/recv_driver.hpp"
#include "relay_test_util.hpp"
#include "codes/share_link.hpp"
#include "files/staging.hpp"
#include "core/tabs.hpp"

namespace zorv::app {
namespace {

struct RecvTabTest : test::FreshRelayStores {
  void SetUp() override {
    FreshRelayStores::SetUp();
    auto* box = new QVBoxLayout(&window);
    TabItem item = recvTabItem(qApp, &window);
    ASSERT_TRUE(item.content);
    box->addWidget(item.content);
    controller = currentRecvController();
    ASSERT_TRUE(controller);
    ASSERT_TRUE(status() && code() && button("downloadButton") && button("recvCancelButton") && overall());
  }
  void TearDown() override {
    test::drainEvents();
    // The bound entries let go of this test's preference store before it goes.
    qDeleteAll(window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    test::drainEvents();
    FreshRelayStores::TearDown();
  }
  bool toasted(const QString& text) {
    for (auto* l : window.findChildren<QLabel*>("toastText"))
      if (l->text() == text) return true;
    return false;
  }
  // The tab's widgets, found as a user's tools would, by their names.
  QLabel* status() { return window.findChild<QLabel*>("recvStatus"); }
  QLineEdit* code() { return window.findChild<QLineEdit*>("recvCode"); }
  QPushButton* button(const char* name) { return window.findChild<QPushButton*>(name); }
  QWidget* overall() { return window.findChild<QWidget*>("recvOverallBar"); }
  QWidget window;
  RecvController* controller = nullptr;
};

TEST_F(RecvTabTest, IdleAtBuildWithTheListRegistered) {
  EXPECT_EQ(status()->text(), "Wait for them before pressing Download");
  EXPECT_FALSE(button("downloadButton")->isHidden());
  EXPECT_TRUE(button("recvCancelButton")->isHidden());
  EXPECT_TRUE(overall()->isHidden());
  EXPECT_TRUE(tabCallbacks().contains(kRecvTab));
  EXPECT_TRUE(std::filesystem::is_directory(controller->list()->root()));
}

TEST_F(RecvTabTest, PasteFillsTheCodeFromALinkOrTakesTheText) {
  QGuiApplication::clipboard()->setText(
      QString::fromStdString(toURI({"5521-pasted-link-words", "office", "192.0.2.7:9009", "", "9009,9010"})));
  button("pasteLinkButton")->click();
  EXPECT_EQ(code()->text(), "5521-pasted-link-words");
  EXPECT_EQ(prefs().String("secret"), "5521-pasted-link-words");
  EXPECT_EQ(prefs().String("relay-address"), "192.0.2.7:9009");
  EXPECT_EQ(prefs().String("relay-ports"), "9009,9010");
  EXPECT_TRUE(toasted("Relay: office"));

  QGuiApplication::clipboard()->setText("7777-plain-text-code");
  button("pasteLinkButton")->click();
  EXPECT_EQ(code()->text(), "7777-plain-text-code");
  EXPECT_TRUE(toasted("7777-plain-text-code"));
}

// A preference file that cannot be written: the pasted link's relay is still the one used (kept in
// memory), and the window says it was not stored. The link's code is the one in memory already, so
// the notice can only come from the relay's writes.
TEST_F(RecvTabTest, APastedLinkThatCannotBeStoredIsShownToTheUser) {
  std::ofstream(dir.path() + "/not-a-folder") << "x";
  auto unwritable = std::make_shared<Preferences>(dir.path() + "/not-a-folder/preferences.json");
  ASSERT_FALSE(unwritable->SetString("secret", "5522-unstored-link-words"));
  auto writable = setPrefs(unwritable);
  QGuiApplication::clipboard()->setText(
      QString::fromStdString(toURI({"5522-unstored-link-words", "attic", "192.0.2.8:9009", "", "9009"})));
  button("pasteLinkButton")->click();
  EXPECT_EQ(prefs().String("relay-address"), "192.0.2.8:9009");
  EXPECT_TRUE(toasted("Relay: attic"));
  int notices = 0;
  for (auto* l : window.findChildren<QLabel*>("toastText")) notices += l->text().startsWith("Not stored");
  EXPECT_EQ(notices, 1);
  setPrefs(writable);
}

TEST_F(RecvTabTest, ClearRestoresTheSavedPhraseAndEmptiesTheClipboard) {
  // The saved phrase is what the entry held when the one-time code was last switched off.
  auto* totp = window.findChild<QCheckBox*>("recvTotpCheck");
  ASSERT_TRUE(totp);
  totp->setChecked(true);
  code()->setText("1234-saved-phrase-here");
  totp->setChecked(false);
  ASSERT_NE(code()->text(), "1234-saved-phrase-here");
  code()->setText("something typed");
  QGuiApplication::clipboard()->setText("left over");
  button("clearButton")->click();
  test::drainEvents();
  EXPECT_EQ(code()->text(), "1234-saved-phrase-here");
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());

  // Remove-all on an empty list does the same for the entry and deletes nothing.
  code()->setText("other");
  button("removeAllButton")->click();
  EXPECT_EQ(code()->text(), "1234-saved-phrase-here");
}

TEST_F(RecvTabTest, CancelWithoutAReceiveOnlySwapsTheButtons) {
  controller->transferStartToggle();
  test::drainEvents();
  Ctx signal = controller->recvCancel();
  EXPECT_FALSE(signal->Done());
  EXPECT_TRUE(button("downloadButton")->isHidden());
  controller->cancelClicked();
  EXPECT_TRUE(signal->Done());
  EXPECT_FALSE(button("downloadButton")->isHidden());
  EXPECT_TRUE(button("recvCancelButton")->isHidden());
  controller->cancelClicked();
  EXPECT_TRUE(controller->recvCancel()->Done());
}

TEST_F(RecvTabTest, RefusalsBeforeAReceiveStarts) {
  code()->setText("short");
  button("downloadButton")->click();
  EXPECT_EQ(status()->text(), "Secret must be longer than 5 characters");
  EXPECT_FALSE(cdLocked());

  // A tunnel address is never taken for an engine relay.
  ASSERT_TRUE(prefs().SetString("relay-address", "ws://127.0.0.1:4000/v1"));
  code()->setText("4455-tunnel-mode-check");
  button("downloadButton")->click();
  EXPECT_TRUE(status()->text().contains("magic-wormhole")) << status()->text().toStdString();
  EXPECT_FALSE(cdLocked());
  EXPECT_FALSE(button("downloadButton")->isHidden());
}

TEST(RecvOptions, RelayRulesAndForwarding) {
  test::TempDir dir;
  Preferences p(dir.path() + "/p.json");
  ASSERT_TRUE(p.SetBool("testing", true));
  ASSERT_TRUE(p.SetString("pake-curve", "p256"));
  struct Case {
    std::string relay, relay6;
    bool forceLocal, serverActive;
    std::string wantRelay, wantIP;
    bool wantOnlyLocal, wantTest, wantNoMux;
  };
  for (const Case& c : std::vector<Case>{
           {"relay.example:9009", "", false, false, "relay.example:9009", "", false, true, false},
           {"0192.0.2.5:9009", "[::1]:9009", false, false, "", "192.0.2.5:9009", false, false, false},
           {"0", "", false, false, "", "", false, false, false},
           {"relay.example:9009", "", true, false, "", "", true, false, false},
           {"", "", false, false, "", "", true, false, false},
           {"relay.example:9009", "", false, true, "relay.example:9009", "", false, true, true},
       }) {
    ASSERT_TRUE(p.SetBool("force-local", c.forceLocal));
    RecvOptionInputs in;
    in.code = "5555-option-table";
    in.serverActive = c.serverActive;
    in.relay.address = c.relay;
    in.relay.address6 = c.relay6;
    in.relay.password = "pw";
    Options o = recvOptions(p, in);
    SCOPED_TRACE(c.relay);
    EXPECT_TRUE(o.NoPrompt);
    EXPECT_FALSE(o.IsSender);
    EXPECT_EQ(o.SharedSecret, "5555-option-table");
    EXPECT_EQ(o.RelayAddress, c.wantRelay);
    EXPECT_EQ(o.IP, c.wantIP);
    EXPECT_EQ(o.OnlyLocal, c.wantOnlyLocal);
    EXPECT_EQ(o.TestFlag, c.wantTest);
    EXPECT_EQ(o.NoMultiplexing, c.wantNoMux);
    EXPECT_EQ(o.Curve, "p256");
    EXPECT_EQ(o.RelayPassword, "pw");
  }
}

TEST(RecvOptions, PeerGoneAndCancelReadAsSendCancelled) {
  EXPECT_TRUE(endedByPeerOrCancel(Error("EOF")));
  EXPECT_TRUE(endedByPeerOrCancel(Wrap(Error("EOF"), "receive")));
  EXPECT_TRUE(endedByPeerOrCancel(Error("context canceled")));
  EXPECT_FALSE(endedByPeerOrCancel(Error("could not connect to 127.0.0.1:1: connection refused")));
  // The sender's cancel arrives as its bare refusal; a fault of the sender keeps its cause.
  EXPECT_TRUE(endedByPeerOrCancel(Error("peer error: refusing files")));
  EXPECT_FALSE(endedByPeerOrCancel(Error("peer error: refusing files: 'a' changed size since it was hashed")));
}

}  // namespace
}  // namespace zorv::app
