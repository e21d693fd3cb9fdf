// Themes and fonts: colours checked by pixel on grabbed widgets, the tables of the grey and black
// themes, the "system" rule, and every catalogue character present in the default font chain.
#include <algorithm>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_test_util.hpp"
#include "look/fonts.hpp"
#include "look/i18n.hpp"
#include "look/theme.hpp"

namespace zorv::app {
namespace {

// Every call renders the widget afresh, children included, so the result shows the state at the
// moment of the call. The point is used directly as an image position, which matches widget
// coordinates at a device pixel ratio of 1.
QColor pixel(QWidget& w, QPoint at) { return w.grab().toImage().pixelColor(at); }

struct Rgb {
  int r, g, b;
};
// Each channel is checked on its own without stopping, so one failure prints all the wrong
// channels. Alpha is not compared; colours where it matters are tested with QColor's own equality
// instead.
void expectRgb(const QColor& c, Rgb want, const char* what) {
  EXPECT_EQ(c.red(), want.r) << what;
  EXPECT_EQ(c.green(), want.g) << what;
  EXPECT_EQ(c.blue(), want.b) << what;
}

class ThemeTest : public ::testing::Test {
 protected:
  // An installed theme acts on the whole application and would outlast the test that chose it.
  // Going back to light gives the next test the same start, whatever this one installed.
  void TearDown() override {
    ZorvTheme light;
    light.setThemeColor("light");
    light.install(qApp);
  }
  // The theme object is gone when this returns, so what the pixel tests see afterwards is what
  // install left on the application.
  static void install(const std::string& name) {
    ZorvTheme t;
    t.setThemeColor(name);
    t.install(qApp);
  }
};

TEST_F(ThemeTest, GreyButtonAndBlackBackgroundByPixel) {
  // The window lives on the stack and is the parent of the layout and the button, so both are
  // deleted with it.
  QWidget window;
  window.resize(200, 120);
  auto* layout = new QVBoxLayout(&window);
  auto* button = new QPushButton(&window);
  button->setMinimumSize(120, 40);
  layout->addWidget(button);
  window.show();

  install("grey");
  // Installing a theme leaves style and palette change events to be handled. They are processed
  // before the grab so that the pixels belong to the new theme.
  QCoreApplication::processEvents();
  // The button has no text, so its centre is plain fill colour and no glyph can cover the sampled
  // pixel.
  expectRgb(pixel(*button, button->rect().center()), {68, 68, 68}, "grey button");
  // A point this near the corner falls in the layout's margin, outside the button, and so shows
  // the window's own background.
  expectRgb(pixel(window, QPoint(2, 2)), {48, 48, 48}, "grey background");

  install("black");
  QCoreApplication::processEvents();
  expectRgb(pixel(window, QPoint(2, 2)), {0, 0, 0}, "black background");
  expectRgb(pixel(*button, button->rect().center()), {40, 41, 46}, "black button is the dark one");
}

TEST_F(ThemeTest, AChangeShowsOnlyAfterTheThemeIsInstalledAgain) {
  QWidget window;
  window.resize(100, 100);
  window.show();
  // This installs through a temporary theme, while the steps below change the shared one from
  // zorvTheme().
  install("black");
  QCoreApplication::processEvents();
  zorvTheme().setThemeColor("grey");  // changed, not installed
  QCoreApplication::processEvents();
  // The events were processed after the name changed, so a repaint had its chance; the pixel still
  // being 0, 0, 0 shows that setting a name alone repaints nothing.
  expectRgb(pixel(window, QPoint(5, 5)), {0, 0, 0}, "before install");
  zorvTheme().install(qApp);
  QCoreApplication::processEvents();
  expectRgb(pixel(window, QPoint(5, 5)), {48, 48, 48}, "after install");
  // TearDown works on a theme of its own, so the name set on the shared object is put back here.
  zorvTheme().setThemeColor("system");
}

TEST_F(ThemeTest, TablesOfTheOwnThemes) {
  expectRgb(greyColor("button"), {68, 68, 68}, "grey button");
  // QColor equality includes alpha, which expectRgb would miss. Hover is white at 15 of 255, about
  // 6 percent, and the scroll bar below is black at 153 of 255, which is 60 percent.
  EXPECT_EQ(greyColor("hover"), QColor(255, 255, 255, 15));
  EXPECT_EQ(greyColor("scrollBar"), QColor(0, 0, 0, 153));
  // Names the grey table lacks come from the built-in dark variant.
  EXPECT_EQ(greyColor("error"), builtinColor("error", Variant::Dark));
  EXPECT_EQ(greyColor("primary"), builtinColor("primary", Variant::Dark));
  EXPECT_EQ(blackColor("background"), QColor(0, 0, 0));
  EXPECT_EQ(blackColor("shadow"), QColor(255, 255, 255));
  EXPECT_EQ(blackColor("button"), builtinColor("button", Variant::Dark));
  // Outlines and links stay visible on black: each differs clearly from the background.
  for (const char* name : {"separator", "inputBorder", "hyperlink"}) {
    QColor c = blackColor(name);
    // The background is 0 in every channel, so the largest channel is the greatest distance from
    // it. A pure blue of 200 passes with 200, though its lightness is only 100.
    EXPECT_GT(std::max({c.red(), c.green(), c.blue()}), 80) << name;
  }
  EXPECT_GT(blackColor("hyperlink").lightness(), builtinColor("hyperlink", Variant::Dark).lightness());
}

TEST_F(ThemeTest, ThemeNamesAndTheSystemRule) {
  // Names match exactly: an empty name, an unknown one and "Grey" with a capital all end as light,
  // and colorName() reports the theme in force rather than the text given.
  for (const char* light : {"light", "", "purple", "Grey"}) {
    ZorvTheme t;
    t.setThemeColor(light);
    EXPECT_EQ(t.colorName(), "light") << light;
    EXPECT_EQ(t.Color("background"), builtinColor("background", Variant::Light)) << light;
  }
  ZorvTheme t;
  t.setThemeColor("dark");
  EXPECT_EQ(t.Color("background"), builtinColor("background", Variant::Dark));
  t.setThemeColor("system");
  // The theme is not set again between these steps. The same object answers differently as the
  // window colour changes, so "system" is resolved when variant() is called. Here 30 of 255 is
  // about 0.12, hence dark.
  setSystemWindowColor(QColor(30, 30, 30));
  EXPECT_EQ(t.variant(), Variant::Dark);
  // 128 / 255 is about 0.502, which falls on the light side of the limit.
  setSystemWindowColor(QColor(128, 128, 128));  // lightness just above one half
  EXPECT_EQ(t.variant(), Variant::Light);
  setSystemWindowColor(QColor(239, 239, 239));
  EXPECT_EQ(t.variant(), Variant::Light);
}

TEST_F(ThemeTest, EveryNamedIconIsEmbedded) {
  ZorvTheme t;
  for (const char* name : {"mailSend", "download", "document", "settings", "info", "contentCopy", "moreVertical",
                           "moreHorizontal", "delete", "viewRefresh", "contentAdd", "arrowDropDown", "confirm",
                           "cancel", "broken-image", "upload", "mailForward", "folder", "folderOpen", "folderNew",
                           "contentPaste", "contentRemove", "contentClear", "documentSave", "viewFullScreen",
                           "visibility", "visibilityOff"}) {
    QImage img = t.Icon(name).pixmap(24, 24).toImage();
    ASSERT_FALSE(img.isNull()) << name;
    // Drawn in the foreground colour somewhere.
    bool drawn = false;
    // A pixel counts as drawn when its alpha is above 64 of 255, so a faint smoothed edge is not
    // enough. Both loops stop at the first such pixel.
    for (int y = 0; y < img.height() && !drawn; ++y) {
      for (int x = 0; x < img.width() && !drawn; ++x) drawn = qAlpha(img.pixel(x, y)) > 64;
    }
    EXPECT_TRUE(drawn) << name;
  }
  // An unknown name falls back to the broken-image icon rather than nothing.
  EXPECT_FALSE(t.Icon("no-such-icon").isNull());
}

TEST_F(ThemeTest, EveryCatalogueCharacterIsInTheDefaultFontChain) {
  for (const auto& tag : catalogueLanguages()) {
    QStringList chain = defaultFontFamilies(tag);
    ASSERT_GE(chain.size(), 3) << tag;
    std::vector<QFontMetrics> metrics;
    // One metrics object for each family lets the check below ask every font in the chain
    // separately.
    for (const QString& family : chain) metrics.emplace_back(QFont(family));
    Printer p(tag);
    std::vector<std::string> texts;
    for (const auto& key : catalogueKeys()) texts.push_back(p.Sprint(key));
    // These symbols are added by hand so that they are checked for each language along with the
    // catalogue's texts.
    texts.push_back("☑ ☐ ⛔");
    for (const auto& text : texts) {
      // UCS-4 gives whole code points. A character above U+FFFF is two surrogates in a QString,
      // and neither half could be looked up in a font.
      for (char32_t c : QString::fromStdString(text).toUcs4()) {
        bool found = false;
        // One family that has the character is enough; the others in the chain may lack it.
        for (const auto& m : metrics) found = found || m.inFontUcs4(c);
        // The cast makes the character print as a number, in hex after the U+.
        EXPECT_TRUE(found) << tag << ": U+" << std::hex << static_cast<uint32_t>(c) << " of " << text;
      }
    }
  }
}

TEST_F(ThemeTest, FontsComeFromTheBinary) {
  EXPECT_EQ(fontFamilies(), (std::vector<std::string>{"FiraCode", "Inconsolata", "NotoSans", "NotoSansCJK"}));
  for (const auto& family : fontFamilies()) {
    auto licence = fontLicence(family);
    ASSERT_TRUE(licence.has_value()) << family;
    EXPECT_NE(licence->find("Font License"), std::string::npos) << family;
  }
  // The package name and the family name Qt reports can differ: "FiraCode" is loaded as "Fira
  // Code". The second argument asks for the bold face.
  EXPECT_TRUE(loadFontFile("FiraCode", false).contains("Fira Code"));
  EXPECT_TRUE(loadFontFile("NotoSans", true).contains("Noto Sans"));
  EXPECT_TRUE(loadFontFile("Inconsolata", true).isEmpty());  // no bold face in the package
  // A name that is not in the package gives an empty list, just as a missing bold face does.
  EXPECT_TRUE(loadFontFile("Sevillana", false).isEmpty());

  ZorvTheme t;
  t.setFontName("FiraCode");
  EXPECT_EQ(t.Font(FontStyle::Monospace).families().first(), "Fira Code");
  EXPECT_EQ(t.Font(FontStyle::Bold).families().first(), "Fira Code");
  EXPECT_TRUE(t.Font(FontStyle::Bold).bold());
  t.setFontName("Inconsolata");
  EXPECT_EQ(t.Font(FontStyle::Regular).families().first(), "Inconsolata");
  // No bold file: bold text uses the default font's bold.
  EXPECT_EQ(t.Font(FontStyle::Bold).families().first(), "Noto Sans");
  // The collections give Qt their proportional faces only: no chain names the monospaced ones.
  const QStringList cjk = {"Noto Sans CJK JP", "Noto Sans CJK KR", "Noto Sans CJK SC", "Noto Sans CJK TC",
                           "Noto Sans CJK HK"};
  // The lists are compared whole, so the order of the five families counts too, and the bold
  // request must give the same names as the regular one.
  EXPECT_EQ(loadFontFile("NotoSansCJK", false), cjk);
  EXPECT_EQ(loadFontFile("NotoSansCJK", true), cjk);
  t.setFontName("NotoSansCJK");
  EXPECT_TRUE(t.Font(FontStyle::Monospace).families().first().startsWith("Noto Sans CJK"));
  EXPECT_FALSE(t.Font(FontStyle::Monospace).bold());
  t.setFontName("default");
  // The language decides which CJK family follows the default font: with ja-JP the Japanese one
  // comes second.
  t.setLanguage("ja-JP");
  QStringList chain = t.Font(FontStyle::Regular).families();
  // The size is asserted first because the next lines index the chain.
  ASSERT_GE(chain.size(), 2);
  EXPECT_EQ(chain[0], "Noto Sans");
  EXPECT_EQ(chain[1], "Noto Sans CJK JP");
  // Installing makes the chain the application's font.
  t.setThemeColor("light");
  t.install(qApp);
  EXPECT_EQ(QApplication::font().families().first(), "Noto Sans");
  EXPECT_TRUE(QApplication::font().families().contains("Noto Sans CJK JP"));
}

}  // namespace
}  // namespace zorv::app
