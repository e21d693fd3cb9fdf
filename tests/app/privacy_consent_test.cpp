// The privacy consent on real widgets: the dialog's answers from the About tab's check, the
// revocation (with the process exit recorded), and the policy links.
#include <gtest/gtest.h>

#include <filesystem>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QUrlQuery>
#include <QtTest/QTest>

#include "about/about_tab.hpp"
#include "about/privacy_consent.hpp"
#include "relay/relay_profiles.hpp"
#include "settings_test_util.hpp"

namespace zorv::app {
namespace {

// Runs the consent dialog, its answers and the revocation on real widgets without ending the test
// process. SetUp swaps the global consent hooks for lambdas that count cleanups and record exit
// statuses, and TearDown puts the saved hooks back, because those lambdas capture the fixture and
// must not outlive it. A test builds the About page or calls the consent functions directly, then
// compares what the hooks recorded with the preference file, the stored secrets or the check. The
// policy link test needs none of this state and runs without the fixture.
class Privacy : public test::SettingsStores {
 protected:
  void SetUp() override {
    SettingsStores::SetUp();
    saved = consentHooks();
    consentHooks() = {[this](QWidget*) { ++cleanups; }, [this](int status) { exits.push_back(status); }};
    window.resize(350, 700);
    window.show();
  }
  void TearDown() override {
    consentHooks() = saved;
    page.reset();
    SettingsStores::TearDown();
  }
  QCheckBox* buildAbout() {
    // The new page is built before reset deletes the former one, so a check pointer from an
    // earlier call dangles afterwards.
    page.reset(aboutTabItem(qApp, &window).content);
    page->setParent(&window);
    page->show();
    return page->findChild<QCheckBox*>("privacyCheck");
  }
  // The open consent dialog, if any (a closed one may await its deletion).
  QDialog* dialog() {
    for (auto* d : window.findChildren<QDialog*>("privacyDialog"))
      if (d->isVisible()) return d;
    return nullptr;
  }

  QWidget window;
  std::unique_ptr<QWidget> page;
  ConsentHooks saved;
  int cleanups = 0;
  std::vector<int> exits;
};

enum class Act { Confirm, Cancel, Escape, Close };
struct Case {
  const char* name;
  bool accepted;  // stored before; the user clicks the check, which flips it
  Act act;
  // Neither this nor checkAfter is compared when revoked is set, because the preference file is
  // gone by then.
  bool prefAfter;
  bool checkAfter;
  bool revoked;
};

TEST_F(Privacy, AnswersOfTheDialog) {
  const Case cases[] = {
      {"tick, confirm", false, Act::Confirm, true, true, false},
      {"tick, cancel", false, Act::Cancel, false, true, true},
      {"tick, escape", false, Act::Escape, false, false, false},
      {"tick, window closed", false, Act::Close, false, false, false},
      {"untick, confirm", true, Act::Confirm, true, true, false},
      {"untick, cancel", true, Act::Cancel, true, false, true},
      {"untick, escape", true, Act::Escape, true, true, false},
      {"untick, window closed", true, Act::Close, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cleanups = 0;
    exits.clear();
    (void)prefs().SetBool("privacy-accepted", c.accepted);
    // If no file existed here, the later look for its absence would pass even for a revocation
    // that removed nothing.
    ASSERT_TRUE(std::filesystem::exists(prefs().path()));
    QCheckBox* check = buildAbout();
    ASSERT_EQ(check->isChecked(), c.accepted);
    // click() flips the check and emits clicked as a user's click does, while setChecked() would
    // not emit it.
    check->click();
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->windowTitle(), "Accept");
    // Turns null if closing deletes the dialog, so the test below can accept a deleted dialog as
    // well as a hidden one.
    QPointer<QDialog> d = dialog();
    switch (c.act) {
      case Act::Confirm: d->findChild<QPushButton*>("privacyConfirm")->click(); break;
      case Act::Cancel: d->findChild<QPushButton*>("privacyCancel")->click(); break;
      case Act::Escape: QTest::keyClick(d, Qt::Key_Escape); break;
      case Act::Close: d->close(); break;
    }
    test::drainEvents();
    EXPECT_TRUE(d.isNull() || !d->isVisible());
    EXPECT_EQ(cleanups, c.revoked ? 1 : 0);
    // A revocation asks for exactly one exit with status 0: {0} is a list holding a single zero,
    // and the other cases expect an empty list.
    EXPECT_EQ(exits, c.revoked ? std::vector<int>{0} : std::vector<int>{});
    EXPECT_EQ(std::filesystem::exists(prefs().path()), !c.revoked);
    if (!c.revoked) {
      EXPECT_EQ(prefs().Bool("privacy-accepted"), c.prefAfter);
      EXPECT_EQ(check->isChecked(), c.checkAfter);
    }
    // Selecting the tab sets the check from the preference without a dialog.
    (void)prefs().SetBool("privacy-accepted", !prefs().Bool("privacy-accepted"));
    // The preference was flipped just before, so a callback that did nothing would be noticed:
    // after "untick, escape" the check is on, the preference becomes false, and the check must
    // follow it to off.
    tabCallbacks()[kAboutTab]();
    EXPECT_EQ(check->isChecked(), prefs().Bool("privacy-accepted"));
    EXPECT_EQ(dialog(), nullptr);
  }
}

TEST_F(Privacy, RevocationRemovesThePreferencesAndTheirSecrets) {
  (void)prefs().SetSecret("relay-password", "pw-pref");
  ASSERT_TRUE(saveRelays(nullptr, {{"default", "relay.test", "", "", "pw-default", "", ""},
                                   {"work", "relay.work", "", "", "pw-work", "", ""}}));
  // Proves that the password was stored, so the empty value read after the revocation means a
  // removal.
  ASSERT_EQ(*Secrets()->Get(relayProfileSecretKey("work")), "pw-work");
  // Secrets of the options files are not the preferences' and stay.
  ASSERT_TRUE(Secrets()->Put("send.json/RelayPassword", "pw-file"));
  revokeConsent(&window);
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_FALSE(std::filesystem::exists(prefs().path()));
  for (const std::string& key : {preferenceSecretKey("relay-password"), relayProfileSecretKey("default"),
                                 relayProfileSecretKey("work")})
    EXPECT_EQ(*Secrets()->Get(key), "") << key;
  EXPECT_EQ(*Secrets()->Get("send.json/RelayPassword"), "pw-file");
}

TEST(PrivacyPolicy, LinksCarryTheirLanguage) {
  for (const char* tag : {"en-US", "tr-TR", "ja-JP", "zh-CN", "ru-RU"}) {
    auto url = policyURL(tag);
    ASSERT_TRUE(url) << tag;
    EXPECT_EQ(QUrlQuery(*url).queryItemValue("lang").toStdString(), tag);
    EXPECT_EQ(url->scheme(), "https");
  }
  // The lang already in the address is replaced, not doubled, and the parameters come out sorted
  // by key: z, lang=de, a becomes a, lang=ja-JP, z. The encoded space stays %20.
  auto replaced = policyURL("ja-JP", "https://zorv.example.org/privacy?z=1&lang=de&a=b%20c");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->query(QUrl::FullyEncoded), "a=b%20c&lang=ja-JP&z=1");
  EXPECT_FALSE(policyURL("en-US", "::not a url"));
  EXPECT_FALSE(policyURL("en-US", ""));
}

TEST_F(Privacy, DialogShowsTheFiveLinks) {
  QDialog* d = showPrivacyConsent(&window, [](ConsentAnswer) {});
  for (const char* tag : {"en-US", "tr-TR", "ja-JP", "zh-CN", "ru-RU"}) {
    auto* l = d->findChild<QLabel*>(QString("policyLink-") + tag);
    ASSERT_NE(l, nullptr) << tag;
    EXPECT_TRUE(l->text().contains(QString("lang=") + tag)) << tag;
  }
  EXPECT_TRUE(d->findChild<QLabel*>("policyLink-ja-JP")->text().contains("プライバシーポリシー"));
  // Both buttons are whole inside the dialog.
  ASSERT_TRUE(test::waitFor([&] { return d->isVisible(); }));
  test::drainEvents();
  for (const char* name : {"privacyConfirm", "privacyCancel"}) {
    auto* b = d->findChild<QPushButton*>(name);
    ASSERT_NE(b, nullptr) << name;
    // A button's own position is relative to its direct parent, so its corner is mapped to the
    // dialog before the two rectangles are compared.
    QRect r(b->mapTo(d, QPoint(0, 0)), b->size());
    EXPECT_TRUE(d->rect().contains(r)) << name;
    // A button squeezed below its size hint could lie inside the dialog and still have its text
    // clipped.
    EXPECT_GE(b->height(), b->sizeHint().height()) << name;
  }
  d->close();
  test::drainEvents();
}

}  // namespace
}  // namespace zorv::app
