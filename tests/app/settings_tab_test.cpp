// The Settings tab on real widgets: every row writes its preference, the appearance rows rebuild
// the window (and only when the value changes), the relay row relabels, the open sections
// survive, and the QR section renders.
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest/QTest>

#include "core/app_state.hpp"
#include "codes/qr_panel.hpp"
#include "relay/relay_profiles.hpp"
#include "prefs/select_widget.hpp"
#include "settings_test_util.hpp"
#include "codes/share_link.hpp"
#include "core/shell.hpp"

namespace zorv::app {
namespace {

using SettingsTab = test::SettingsStores;

struct Page {
  explicit Page(QWidget* window = nullptr) : item(settingsTabItem(qApp, window)), page(item.content) {}
  template <class W>
  W* find(const std::string& name) const {
    return page->findChild<W*>(QString::fromStdString(name));
  }
  TabItem item;
  std::unique_ptr<QWidget> page;
};

QLabel* rowLabel(QWidget* field) {
  for (QWidget* w = field; w; w = w->parentWidget()) {
    auto* form = w->parentWidget() ? qobject_cast<QFormLayout*>(w->parentWidget()->layout()) : nullptr;
    if (!form) continue;
    if (auto* l = qobject_cast<QLabel*>(form->labelForField(w))) return l;
  }
  return nullptr;
}

void typeInto(QLineEdit* e, const QString& text) {
  e->selectAll();
  if (text.isEmpty()) QTest::keyClick(e, Qt::Key_Delete);
  else QTest::keyClicks(e, text);
}

enum class Kind { Entry, Check, Choice };
struct RowCase {
  const char* key;
  Kind kind;
  const char* value;  // typed or chosen; a check is clicked once
  bool secret = false;
};

TEST_F(SettingsTab, EveryRowWritesItsPreference) {
  const RowCase rows[] = {
      {"relay-address", Kind::Entry, "relay.example:9009"},
      {"relay6", Kind::Entry, "[2001:db8::1]:9009"},
      {"relay-ports", Kind::Entry, "9100,9101,9102"},
      {"relay-password", Kind::Entry, "hunter22", true},
      {"socks5", Kind::Entry, "127.0.0.1:1080"},
      {"connect", Kind::Entry, "127.0.0.1:3128"},
      {"public-ip", Kind::Entry, "https://ip.example/"},
      {"multicast-address", Kind::Entry, "239.255.255.251"},
      {"exclude", Kind::Entry, "node_modules,.git"},
      {"upload-throttle", Kind::Entry, "500k"},
      {"remember", Kind::Check, nullptr},
      {"send", Kind::Check, nullptr},
      {"disable-local", Kind::Check, nullptr},
      {"testing", Kind::Check, nullptr},
      {"force-local", Kind::Check, nullptr},
      {"check-version", Kind::Check, nullptr},
      {"internal-dns", Kind::Check, nullptr},
      {"overwrite", Kind::Check, nullptr},
      {"git", Kind::Check, nullptr},
      {"zip-unzip", Kind::Check, nullptr},
      {"disable-multiplexing", Kind::Check, nullptr},
      {"disable-compression", Kind::Check, nullptr},
      {"pake-curve", Kind::Choice, "siec"},
      {"zorv-hash", Kind::Choice, "highway"},
      {"lang", Kind::Choice, "en-US"},
      {"theme", Kind::Choice, "system"},
      {"font", Kind::Choice, "default"},
  };
  Page p;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    std::string name = std::string("settings-") + row.key;
    switch (row.kind) {
      case Kind::Entry: {
        auto* e = p.find<QLineEdit>(name);
        ASSERT_NE(e, nullptr);
        typeInto(e, row.value);
        if (row.secret) {
          EXPECT_EQ(prefs().String(row.key), "");  // never in the file
          EXPECT_EQ(*Secrets()->Get(preferenceSecretKey(row.key)), row.value);
          EXPECT_EQ(e->echoMode(), QLineEdit::Password);
        } else {
          EXPECT_EQ(prefs().String(row.key), row.value);
        }
        break;
      }
      case Kind::Check: {
        auto* c = p.find<QCheckBox>(name);
        ASSERT_NE(c, nullptr);
        bool before = prefs().Bool(row.key);
        c->click();
        EXPECT_EQ(prefs().Bool(row.key), !before);
        EXPECT_EQ(c->isChecked(), !before);
        break;
      }
      case Kind::Choice: {
        auto* s = p.find<Select>(name);
        ASSERT_NE(s, nullptr);
        s->updateSelected(row.value);
        EXPECT_EQ(prefs().String(row.key), row.value);
        EXPECT_EQ(s->Selected, row.value);
        break;
      }
    }
  }
  // A write from elsewhere shows in the widget too.
  (void)prefs().SetString("pake-curve", "p384");
  test::drainEvents();
  EXPECT_EQ(p.find<Select>("settings-pake-curve")->Selected, "p384");
  (void)prefs().SetString("pake-curve", "");
  test::drainEvents();
  EXPECT_EQ(p.find<Select>("settings-pake-curve")->Selected, "");
}

// A secret store that cannot be written: the typed password is an error the user sees, and what
// reads the password gets the typed one (kept in memory only), never the default.
TEST_F(SettingsTab, AnUnstorablePasswordIsMarkedAndStillTheOneUsed) {
  std::ofstream(dir.path() + "/not-a-folder") << "x";
  SetSecrets(FileSecretStore(dir.path() + "/not-a-folder/secrets.json"));
  QWidget window;
  window.resize(350, 700);
  window.show();
  Page p(&window);
  p.page->setParent(&window);
  auto* e = p.find<QLineEdit>("settings-relay-password");
  ASSERT_NE(e, nullptr);
  typeInto(e, "typed-secret");
  EXPECT_TRUE(e->property("unstored").toBool());
  EXPECT_EQ(prefs().Secret("relay-password"), "typed-secret");
  EXPECT_EQ(prefs().String("relay-password"), "");
  int toasts = 0;
  for (auto* l : window.findChildren<QLabel*>("toastText")) toasts += l->text().startsWith("Not stored");
  EXPECT_EQ(toasts, 1);  // once, not at every keystroke
}

// A preference file that cannot be written: a change the user makes is kept in memory, and the
// window says once that it was not stored, for a bound check and for a plain entry alike.
TEST_F(SettingsTab, AnUnstorableChangeIsShownToTheUser) {
  std::ofstream(dir.path() + "/not-a-folder") << "x";
  for (const char* name : {"settings-overwrite", "settings-socks5"}) {
    SCOPED_TRACE(name);
    // Outlives the page, whose bindings hold on to it.
    auto unwritable = std::make_shared<Preferences>(dir.path() + "/not-a-folder/preferences.json");
    auto writable = setPrefs(unwritable);
    QWidget window;
    window.resize(350, 700);
    window.show();
    Page p(&window);
    p.page->setParent(&window);
    if (auto* c = p.find<QCheckBox>(name)) {
      c->click();
      c->click();
    } else {
      auto* e = p.find<QLineEdit>(name);
      ASSERT_NE(e, nullptr);
      typeInto(e, "proxy.test:1080");
      EXPECT_TRUE(e->property("unstored").toBool());
    }
    int toasts = 0;
    for (auto* l : window.findChildren<QLabel*>("toastText")) toasts += l->text().startsWith("Not stored");
    EXPECT_GE(toasts, 1);
    setPrefs(writable);
  }
}

TEST_F(SettingsTab, DirectionCheckNamesTheOptionsFile) {
  Page p;
  auto* dir = p.find<QCheckBox>("settings-send");
  EXPECT_EQ(dir->text(), "receive.json");
  dir->click();
  EXPECT_TRUE(prefs().Bool("send"));
  EXPECT_EQ(dir->text(), "send.json");
  (void)prefs().SetBool("send", false);
  EXPECT_EQ(dir->text(), "receive.json");
}

TEST_F(SettingsTab, RelayRowReadsIpForADirectAddress) {
  (void)prefs().SetString("relay-address", "");
  Page p;
  auto* e = p.find<QLineEdit>("settings-relay-address");
  QLabel* label = rowLabel(e);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "relay");
  EXPECT_EQ(e->placeholderText(), "local");
  typeInto(e, "0192.0.2.1");
  EXPECT_EQ(label->text(), "ip");
  EXPECT_EQ(prefs().String("relay-address"), "0192.0.2.1");
  e->setCursorPosition(0);
  QTest::keyClick(e, Qt::Key_Delete);
  EXPECT_EQ(prefs().String("relay-address"), "192.0.2.1");
  EXPECT_EQ(label->text(), "relay");
  typeInto(e, "");
  EXPECT_EQ(label->text(), "relay");
}

TEST_F(SettingsTab, StoredLanguageOutsideTheOptionsShowsThePlaceholder) {
  (void)prefs().SetString("lang", "de-DE");
  currentLang() = "de-DE";
  Page p;
  auto* lang = p.find<Select>("settings-lang");
  EXPECT_EQ(lang->Selected, "");
  EXPECT_EQ(lang->PlaceHolder, "(Select one)");
  EXPECT_EQ(currentLang(), "de-DE");
  EXPECT_EQ(prefs().String("lang"), "de-DE");
}

struct AccordionCase {
  bool mobile;
  std::vector<int> stored;
  std::vector<int> open;
  std::vector<int> saved;
};

TEST_F(SettingsTab, OpenSectionsComeBackAndAreSaved) {
  const AccordionCase cases[] = {
      {false, {1, 3, 9}, {1, 3}, {1, 3}},
      {true, {1, 3, 9}, {1}, {1}},
      {false, {-1, 6}, {6}, {6}},
      {false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mobile ? "mobile" : "desktop");
    if (c.mobile) setenv("ZORV_AS_MOBILE", "1", 1);
    else unsetenv("ZORV_AS_MOBILE");
    (void)prefs().SetIntList("accordion", c.stored);
    Page p;
    Accordion* acc = settingsAccordion();
    ASSERT_NE(acc, nullptr);
    ASSERT_EQ(acc->count(), 7);
    EXPECT_EQ(acc->openIndices(), c.open);
    (void)prefs().SetIntList("accordion", {5});
    saveAccordionState();
    EXPECT_EQ(prefs().IntList("accordion"), c.saved);
  }
  unsetenv("ZORV_AS_MOBILE");
  // The section titles, in order.
  Page p;
  std::vector<QString> titles;
  for (int i = 0; i < 7; ++i) titles.push_back(settingsAccordion()->header(i)->text());
  EXPECT_EQ(titles, (std::vector<QString>{"Appearance", "Zorv", "Relay", "Network", "Storage Options",
                                          "Transfer Options", "QR"}));
}

// The tab 350 px wide with every section but QR open, in English, Russian and Japanese.
void inEveryLanguageAt350(const std::function<void(const std::string& lang, Page& p)>& check) {
  for (const char* lang : {"en-US", "ru-RU", "ja-JP"}) {
    SCOPED_TRACE(lang);
    setMsgPrinter(lang);
    (void)prefs().SetIntList("accordion", {0, 1, 2, 3, 4, 5});
    Page p;
    p.page->resize(350, 3000);
    p.page->show();
    test::drainEvents();
    check(lang, p);
  }
  setMsgPrinter("en-US");
}

// A check box narrower than its text ends it with an ellipsis, whole in its tooltip, in every
// language; nothing reaches past the page.
TEST_F(SettingsTab, NarrowCheckBoxesEndTheirTextWithAnEllipsis) {
  inEveryLanguageAt350([](const std::string& lang, Page& p) {
    int cut = 0;
    for (QCheckBox* c : p.page->findChildren<QCheckBox*>()) {
      if (c->toolTip().isEmpty() || !c->isVisible()) continue;
      EXPECT_LE(c->mapTo(p.page.get(), QPoint(c->width(), 0)).x(), p.page->width()) << c->toolTip().toStdString();
      if (c->text() == c->toolTip()) {
        EXPECT_LE(c->sizeHint().width(), c->width() + 1) << c->toolTip().toStdString();
      } else {
        ++cut;
        EXPECT_TRUE(c->text().endsWith(QChar(0x2026))) << c->text().toStdString();
        EXPECT_TRUE(c->toolTip().startsWith(c->text().chopped(1))) << c->text().toStdString();
      }
    }
    if (lang == "ru-RU") {
      EXPECT_GT(cut, 0) << "a long Russian label at 350 px";
    }
  });
}

// One label column for all sections: every field starts at one edge, and the relay profile row
// (select, delete, name, save), the widest of all, fits whole in a 350 px window, in every
// language.
TEST_F(SettingsTab, SectionsShareOneLabelColumnAndTheProfileRowFits) {
  inEveryLanguageAt350([](const std::string&, Page& p) {
    std::set<int> starts;
    int rows = 0;
    for (QFormLayout* f : p.page->findChildren<QFormLayout*>()) {
      for (int row = 0; row < f->rowCount(); ++row) {
        QLayoutItem* field = f->itemAt(row, QFormLayout::FieldRole);
        if (!field || !field->widget() || !f->itemAt(row, QFormLayout::LabelRole)) continue;
        starts.insert(field->widget()->mapTo(p.page.get(), QPoint(0, 0)).x());
        ++rows;
      }
    }
    EXPECT_GE(rows, 25);
    EXPECT_EQ(starts.size(), 1u) << "fields start at " << ::testing::PrintToString(starts);
    for (const char* name : {"relayProfileSelect", "relayProfileDelete", "relayProfileName", "relayProfileSave"}) {
      auto* w = p.find<QWidget>(name);
      ASSERT_NE(w, nullptr) << name;
      EXPECT_LE(w->mapTo(p.page.get(), QPoint(w->width(), 0)).x(), p.page->width()) << name;
      EXPECT_GE(w->width(), std::min(w->sizeHint().width(), 40)) << name;
    }
  });
}

TEST_F(SettingsTab, QRSectionShowsTheClipboardAndRenders) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(toURI({"4711-alpha-bravo", "default", "relay.test:9009"})));
  Page p;
  p.page->resize(350, 1500);
  ASSERT_NE(qrPanel(), nullptr);
  EXPECT_TRUE(qrPanel()->isIO);
  qrPanel()->Show();
  EXPECT_EQ(settingsAccordion()->openIndices(), std::vector<int>{6});
  EXPECT_EQ(p.find<Select>("relayHostSelect")->Selected, "...");
  EXPECT_EQ(p.find<Select>("relayProfileSelect")->Selected, "default");
  p.page->show();
  test::drainEvents();
  QImage code = p.find<QLabel>("qrImage")->grab().toImage();
  QPoint c = code.rect().center();
  bool dark = false, light = false;
  for (int dx = -100; dx <= 100; dx += 3) (code.pixelColor(c + QPoint(dx, 0)).lightness() < 60 ? dark : light) = true;
  EXPECT_TRUE(dark && light);
}

// The appearance rows on the real window: a change rebuilds all tabs and keeps tab 3 with its
// open sections; the value already active does not rebuild.
class SettingsWindow : public SettingsTab {
 protected:
  void SetUp() override {
    SettingsTab::SetUp();
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    window = newMainWindow();
    window->resize(350, 700);
    currentTab() = kSettingsTab;
    (void)prefs().SetIntList("accordion", {0, 3});
    refreshWindow(qApp, window);
    test::drainEvents();
  }
  void TearDown() override {
    delete window;
    currentTab() = 0;
    SettingsTab::TearDown();
  }
  template <class W>
  W* find(const char* name) {
    return appTabs()->findChild<W*>(name);
  }
  // Runs a choice and says whether the window was rebuilt; the state survives either way.
  bool rebuiltBy(const std::function<void()>& act) {
    QTabWidget* before = appTabs();
    act();
    test::drainEvents();
    bool rebuilt = appTabs() != before;
    EXPECT_EQ(appTabs()->currentIndex(), kSettingsTab);
    EXPECT_EQ(settingsAccordion()->openIndices(), (std::vector<int>{0, 3}));
    return rebuilt;
  }
  QMainWindow* window = nullptr;
};

TEST_F(SettingsWindow, AppearanceChangesRebuildOnlyWhenTheValueChanges) {
  EXPECT_FALSE(rebuiltBy([&] { find<Select>("settings-lang")->updateSelected("en-US"); }));
  EXPECT_TRUE(rebuiltBy([&] { find<Select>("settings-lang")->updateSelected("ja-JP"); }));
  EXPECT_EQ(currentLang(), "ja-JP");
  EXPECT_EQ(prefs().String("lang"), "ja-JP");
  EXPECT_EQ(settingsAccordion()->header(0)->text().toStdString(), lp("Appearance"));
  EXPECT_NE(lp("Appearance"), "Appearance");
  EXPECT_FALSE(rebuiltBy([&] { find<Select>("settings-lang")->updateSelected("ja-JP"); }));

  EXPECT_FALSE(rebuiltBy([&] { find<Select>("settings-theme")->updateSelected("system"); }));
  EXPECT_TRUE(rebuiltBy([&] { find<Select>("settings-theme")->updateSelected("grey"); }));
  EXPECT_EQ(prefs().String("theme"), "grey");
  EXPECT_EQ(installedTheme().colorName(), "grey");
  EXPECT_FALSE(rebuiltBy([&] { find<Select>("settings-theme")->updateSelected("grey"); }));

  EXPECT_TRUE(rebuiltBy([&] { find<Select>("settings-font")->updateSelected("NotoSans"); }));
  EXPECT_EQ(prefs().String("font"), "NotoSans");
  EXPECT_FALSE(rebuiltBy([&] { find<Select>("settings-font")->updateSelected("NotoSans"); }));

  bool hidden = prefs().Bool("hide-logo");
  EXPECT_TRUE(rebuiltBy([&] { find<QCheckBox>("settings-hide-logo")->click(); }));
  EXPECT_EQ(prefs().Bool("hide-logo"), !hidden);
  EXPECT_EQ(window->findChild<QLabel*>("banner") != nullptr, hidden);
  EXPECT_EQ(find<QCheckBox>("settings-hide-logo")->isChecked(), !hidden);
}

// What a user typed into the relay rows stays through a rebuild (a language change) and a new
// start (a new window), in its entries, its preferences and the secret store; the profile row
// applies a profile only when one is picked.
TEST_F(SettingsWindow, TypedRelaySettingsSurviveRebuildAndStart) {
  const std::pair<const char*, const char*> typed[] = {{"relay-address", "typed.example:9009"},
                                                       {"relay-ports", "9200,9201"},
                                                       {"relay-password", "typed-secret"},
                                                       {"socks5", "127.0.0.1:1080"},
                                                       {"connect", "127.0.0.1:3128"}};
  ASSERT_TRUE(saveRelays(nullptr, getRelays(nullptr)));  // the stored "default" of a first start
  for (auto [key, value] : typed) typeInto(find<QLineEdit>((std::string("settings-") + key).c_str()), value);
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (auto [key, value] : typed) {
      SCOPED_TRACE(key);
      EXPECT_EQ(find<QLineEdit>((std::string("settings-") + key).c_str())->text().toStdString(), value);
      std::string stored = std::string(key) == "relay-password" ? prefs().Secret(key) : prefs().String(key);
      EXPECT_EQ(stored, value);
    }
  };
  check("typed");
  ASSERT_TRUE(rebuiltBy([&] { find<Select>("settings-lang")->updateSelected("ja-JP"); }));
  check("rebuilt");
  delete window;
  window = newMainWindow();
  refreshWindow(qApp, window);
  test::drainEvents();
  check("started again");
  // Picking the profile applies it.
  find<Select>("relayProfileSelect")->updateSelected("default");
  EXPECT_EQ(prefs().String("relay-address"), "relay.test");
}

}  // namespace
}  // namespace zorv::app
