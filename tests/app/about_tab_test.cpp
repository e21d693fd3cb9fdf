// The About tab's data and widgets: the licence text's blocks, the version's source, the
// overlapping layout, the descriptions, and the tab with its links and licence windows.
#include <gtest/gtest.h>

#include <sstream>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "about/about_tab.hpp"
#include "base/version.hpp"
#include "settings_test_util.hpp"

namespace zorv::app {
namespace {

using AboutTab = test::SettingsStores;
// The separator is eighty dashes; the four dashes in the second parsing case stay part of the
// text.
const std::string kSep(80, '-');

std::vector<std::string> titles(const std::vector<LicenceSection>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.title);
  return out;
}

// A block ends at a separator line. The first has no heading and is titled "zorv"; each later one
// has its title between two blank lines, which are left out of the text. Blank lines before a
// separator stay: "ISC", an empty line and the separator give "ISC\n\n". Nothing follows the last
// separator, so it starts no further section.
TEST(AboutLicences, BlocksAreSplitAtSeparators) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> titles;
    std::vector<std::string> texts;
  };
  // One byte more than 64 KiB (65536). The block holding this line is dropped whole, title
  // included, while the block finished before it is kept.
  std::string longLine(65537, 'x');
  const Case cases[] = {
      {"program and two libraries, CR LF",
       "Zorv\r\nMIT\r\n" + kSep + "\r\n\r\nlib/one\r\n\r\nBSD\r\n" + kSep + "\r\n\r\nlib/two\r\n\r\nISC\r\n\r\n" + kSep + "\r\n\r\n",
       {"zorv", "lib/one", "lib/two"},
       {"Zorv\nMIT\n", "BSD\n", "ISC\n\n"}},
      {"plain line ends, a short dash line is text",
       "Zorv\n----\n" + kSep + "\n\nlib\n\nZ\n" + kSep + "\n\n",
       {"zorv", "lib"},
       {"Zorv\n----\n", "Z\n"}},
      {"a line over 64 KiB ends the reading",
       "Zorv\r\n" + kSep + "\r\n\r\nlib\r\n\r\n" + longLine + "\r\n" + kSep + "\r\n\r\n",
       {"zorv"},
       {"Zorv\n"}},
      {"text without separator gives nothing", "Zorv\r\nMIT\r\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    auto got = parseLicences(in);
    EXPECT_EQ(titles(got), c.titles);
    std::vector<std::string> texts;
    for (const auto& s : got) texts.push_back(s.text);
    EXPECT_EQ(texts, c.texts);
  }
}

TEST(AboutLicences, EmbeddedTextListsProgramLibrariesAndFonts) {
  auto s = licenceSections();
  // Stops the test here on a short list, because front(), back() and t.end() - 4 below need the
  // elements to exist.
  ASSERT_GT(s.size(), 10u);
  EXPECT_EQ(s.front().title, "zorv");
  EXPECT_NE(s.front().text.find("MIT License"), std::string::npos);
  auto t = titles(s);
  for (const char* lib : {"Qt 6 (Qt Base, Qt SVG)", "Boost 1.81 (Asio, Beast, URL)", "OpenSSL 3", "libsodium",
                          "toml++", "Apache License 2.0", "GNU Lesser General Public License 3"})
    EXPECT_NE(std::find(t.begin(), t.end(), lib), t.end()) << lib;
  // The fonts must be the last four entries in this order, whereas the libraries above may stand
  // anywhere.
  std::vector<std::string> fonts(t.end() - 4, t.end());
  EXPECT_EQ(fonts, (std::vector<std::string>{"Font: FiraCode", "Font: Inconsolata", "Font: NotoSans", "Font: NotoSansCJK"}));
  EXPECT_NE(s.back().text.find("SIL OPEN FONT LICENSE"), std::string::npos);
  for (const auto& x : s) EXPECT_EQ(x.text.find('\r'), std::string::npos) << x.title;
}

// The toolkit's metadata wins only in the case with build 2. With build 0 or 1 its "9.9.9" gives
// way to the file's 1.4.0 and build 7. A file without a build gives build 0, but one without a
// version under [Details] is an error.
TEST(AboutVersion, VersionBuildPrefersPackagedMetadata) {
  const std::string file = "[Details]\nVersion = \"1.4.0\"\nBuild = 7\n";
  struct Case {
    AppMetadataInfo toolkit;
    std::string fallback;
    std::string version;
    int build;
    std::string error;
  } cases[] = {
      {{"9.9.9", 0}, file, "1.4.0", 7, ""},
      {{"9.9.9", 1}, file, "1.4.0", 7, ""},
      {{"9.9.9", 2}, file, "9.9.9", 2, ""},
      {{"", 0}, "", "", 0, "no fallback"},
      {{"", 0}, "[Details]\nName = \"Zorv\"\n", "", 0, "no version"},
      {{"", 0}, "Website = \"x\"\n", "", 0, "no version"},
      {{"", 0}, "[Details]\nVersion = \"2.0.0\"\n", "2.0.0", 0, ""},
      {{"", 0}, "[Details\nVersion = 1", "", 0, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fallback);
    auto got = VersionBuild(c.toolkit, c.fallback);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->version, c.version);
      EXPECT_EQ(got->build, c.build);
    } else {
      ASSERT_FALSE(got);
      // A "?" accepts whatever message the malformed file produces, so the test does not depend on
      // its wording.
      if (c.error != "?") {
        EXPECT_EQ(got.error().text(), c.error);
      }
    }
  }
  // The shipped metadata file names the version this binary is.
  auto shipped = VersionBuild(toolkitMetadata(), metadataFileText());
  ASSERT_TRUE(shipped);
  // A change of kVersion must go together with the metadata file, or this fails.
  EXPECT_EQ(shipped->version, kVersion);
}

TEST(AboutLayout, TightVBoxOverlapsItsVisibleItems) {
  QWidget box;
  auto* layout = new TightVBox(0.6f, &box);
  std::vector<QWidget*> items;
  for (int i = 0; i < 6; ++i) {
    auto* w = new QWidget(&box);
    w->setMinimumSize(30 + i, 40);
    layout->addWidget(w);
    items.push_back(w);
  }
  // Hidden explicitly, so showing the parent below leaves this item hidden while the other five
  // become visible.
  items[2]->setVisible(false);
  box.show();
  // Each visible item counts for 0.6 of its height: 40 * 0.6 = 24, and five of them make 120. The
  // width is that of the widest item, 30 + 5.
  EXPECT_EQ(layout->minimumSize(), QSize(35, 120));
  layout->setGeometry(QRect(0, 0, 200, 300));
  std::vector<int> ys;
  for (QWidget* w : items)
    if (!w->isHidden()) ys.push_back(w->geometry().y());
  EXPECT_EQ(ys, (std::vector<int>{0, 24, 48, 72, 96}));
  // Spare room widens an item to the full 200 but does not make it taller: it keeps its 40
  // although 300 are available.
  EXPECT_EQ(items[0]->geometry().size(), QSize(200, 40));
}

TEST(AboutDescription, OneTextPerLanguageWithoutMarkers) {
  std::string ja = productDescription("ja-JP");
  EXPECT_NE(ja.find("Zorv は"), std::string::npos);
  // A language added to the settings needs a description too, or this loop fails.
  for (const auto& tag : settingsLanguages()) {
    std::string d = productDescription(tag);
    EXPECT_FALSE(d.empty()) << tag;
    EXPECT_EQ(d.find("<b>"), std::string::npos) << tag;
    EXPECT_EQ(d.find("</b>"), std::string::npos) << tag;
  }
  EXPECT_EQ(productDescription("de-DE"), "");
  // A tag must match as a whole; the known tag at its end does not count.
  EXPECT_EQ(productDescription("../en-US"), "");
}

TEST_F(AboutTab, AboutTabShowsLinksDescriptionAndOpensLicenceWindows) {
  // Language and privacy choice are set before the tab is built, since the checks read the widgets
  // as they were made.
  currentLang() = "ja-JP";
  (void)prefs().SetBool("privacy-accepted", true);
  TabItem item = aboutTabItem(qApp, nullptr);
  std::unique_ptr<QWidget> page(item.content);
  EXPECT_TRUE(item.title.isEmpty());
  EXPECT_EQ(page->findChild<QLabel*>("aboutDescription")->text().toStdString(), productDescription("ja-JP"));
  auto* release = page->findChild<QLabel*>("releaseLink");
  // The page is never shown, so isVisible() would be false for all its children; isHidden() tells
  // each widget's own state.
  EXPECT_FALSE(release->isHidden());
  EXPECT_TRUE(release->text().contains(QString("zorv/zorv v%1_1").arg(kVersion)));
  EXPECT_TRUE(release->text().contains(QString("https://%1/zorv/zorv/releases/tag/v%2").arg(kCodeHost, kVersion)));
  EXPECT_TRUE(page->findChild<QLabel*>("newVersionLink")->isHidden());
  EXPECT_TRUE(page->findChild<QPushButton*>("appInfoButton")->isHidden());
  EXPECT_TRUE(page->findChild<QCheckBox*>("privacyCheck")->isChecked());
  ASSERT_EQ(tabCallbacks().count(kAboutTab), 1u);

  auto* licence = page->findChild<QPushButton*>("licenceButton");
  licence->click();
  // A second click opens another window instead of reusing the first, hence the two expected
  // below.
  licence->click();
  std::vector<QWidget*> windows;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "licenceWindow" && w->isVisible()) windows.push_back(w);
  ASSERT_EQ(windows.size(), 2u);
  // topLevelWidgets() promises no order, so windows[0] may be either window; these checks hold for
  // both.
  EXPECT_EQ(windows[0]->size(), QSize(350, 700));
  auto* acc = windows[0]->findChild<Accordion*>("licenceAccordion");
  EXPECT_EQ(acc->header(0)->text(), "zorv");
  EXPECT_TRUE(acc->openIndices().empty());
  for (QWidget* w : windows) w->close();
  // Lets deletions posted by the closing run before the test ends.
  test::drainEvents();
}

}  // namespace
}  // namespace zorv::app
