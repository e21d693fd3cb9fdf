// The QR panel: its code decodes to the clipboard text, the empty clipboard and the too-long
// text, the link's cut, what a tap does, and Show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTabWidget>

#include "widgets/accordion.hpp"
#include "app_test_util.hpp"
#include "prefs/link_settings.hpp"
#include "core/platform.hpp"
#include "codes/qr_panel.hpp"

namespace zorv::app {
namespace {

using test::waitFor;

// zbarimg (Debian's zbar-tools) reads the code back as a phone would.
std::string decodeWithZbar(const QImage& code, const std::string& dir) {
  std::string file = dir + "/qr.png";
  // Failures come back as texts in angle brackets, which differ from the texts the tests expect,
  // so the comparison fails and prints the reason.
  if (!code.save(QString::fromStdString(file))) return "<save failed>";
  QProcess p;
  // --raw prints the content without the symbol type in front. The order of the -S options
  // matters: the first turns every kind of code off, the second turns QR alone back on.
  p.start("zbarimg", {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", QString::fromStdString(file)});
  if (!p.waitForFinished(60000)) return "<zbarimg hung>";
  std::string out = p.readAllStandardOutput().toStdString();
  // Only the one newline that zbarimg adds after a symbol is cut, so a newline in the decoded text
  // itself would remain.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Gives each test a shown window and a platform that records opened addresses instead of handing
// them to the desktop. The former platform returns in TearDown, and the clipboard, which the whole
// process shares, is emptied so that no text leaks into the next test.
struct QRFixture : ::testing::Test {
  void SetUp() override {
    recorder = std::make_shared<RecordingPlatform>();
    previous = setPlatform(recorder);
    window.resize(350, 700);
    window.show();
  }
  void TearDown() override {
    setPlatform(previous);
    QGuiApplication::clipboard()->clear();
  }
  // The clipboard is filled first because the panel takes its text from there when it is made. A
  // second call deletes the container of the panel before it.
  QR* panelWith(const std::string& clip) {
    if (clip.empty())
      QGuiApplication::clipboard()->clear();
    else
      QGuiApplication::clipboard()->setText(QString::fromStdString(clip));
    QR* qr = NewQR(qApp, &window);
    owned.reset(qr->mainContainer);
    return qr;
  }
  QWidget window;
  // Declared after the window and so destroyed before it; in the other order, a container that is
  // the window's child would be deleted twice.
  std::unique_ptr<QWidget> owned;
  std::shared_ptr<RecordingPlatform> recorder;
  std::shared_ptr<Platform> previous;
  test::TempDir dir;
};

TEST_F(QRFixture, CodeDecodesToTheClipboardText) {
  if (QStandardPaths::findExecutable("zbarimg").isEmpty()) GTEST_SKIP() << "zbarimg (zbar-tools) missing";
  // One text starts with the share link base and sets isIO; the other does not, and its non-ASCII
  // sign shows that UTF-8 survives the round trip.
  for (std::string text : {shareLinkBase + "MTIzNC1hbHBoYS1icmF2bwpob21l", std::string("plain code ☑ phrase")}) {
    QR* qr = panelWith(text);
    EXPECT_EQ(qr->code().size(), QSize(336, 336));
    EXPECT_EQ(decodeWithZbar(qr->code(), dir.path()), text);
    EXPECT_EQ(qr->isIO, text.starts_with(shareLinkBase));
    EXPECT_EQ(qrPanel(), qr);
  }
}

TEST_F(QRFixture, EmptyClipboardShowsTheReleasePage) {
  QR* qr = panelWith("");
  EXPECT_EQ(qr->currentText, releasePage);
  EXPECT_FALSE(qr->code().isNull());
  EXPECT_TRUE(qr->link->text().contains(QString::fromStdString(releasePage)));
  if (!QStandardPaths::findExecutable("zbarimg").isEmpty()) {
    EXPECT_EQ(decodeWithZbar(qr->code(), dir.path()), releasePage);
  }
  qr->tapLink();  // an https page that is no WebDAV link opens with the system's handler
  ASSERT_EQ(recorder->opened.size(), 1u);
  EXPECT_EQ(recorder->opened[0].toString().toStdString(), releasePage);
}

TEST_F(QRFixture, TooLongTextGivesTheBrokenImageAndKeepsTheLink) {
  // The largest QR code holds 2953 bytes in byte mode, which lowercase letters need, so 4000
  // cannot be encoded.
  std::string text(4000, 'x');
  QR* qr = panelWith(text);
  EXPECT_TRUE(qr->code().isNull());
  EXPECT_FALSE(qr->qrImage->pixmap().isNull());  // the broken-image icon
  EXPECT_EQ(qr->currentText, text);
  EXPECT_TRUE(qr->link->text().contains("x"));
}

TEST_F(QRFixture, LinkTextIsCutAtEightyBytesOnACharacterBoundary) {
  EXPECT_EQ(qrLinkText(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(qrLinkText(std::string(81, 'a')), std::string(80, 'a') + "…");
  // "é" is two bytes: byte 80 would split the fortieth one.
  std::string accents;
  for (int i = 0; i < 41; ++i) accents += "é";
  accents = "a" + accents;
  std::string cut = qrLinkText(accents);
  // The text has 1 + 41 * 2 = 83 bytes. The cut steps back from 80 to 79, which is the "a" and 39
  // whole letters of two bytes.
  EXPECT_EQ(cut, accents.substr(0, 79) + "…");
}

TEST_F(QRFixture, TapOnAPlainTextOpensTheViewerAndCopiesTheEditedText) {
  QR* qr = panelWith("1234-alpha-bravo");
  EXPECT_FALSE(qr->isIO);
  QSize before = window.size();
  qr->tapLink();
  auto* entry = window.findChild<QPlainTextEdit*>("textDialogEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->toPlainText(), "1234-alpha-bravo");
  // The window doubles its width, 350 to 700, while the viewer is open, and the copy button brings
  // the old size back.
  EXPECT_EQ(window.width(), 2 * before.width());
  entry->setPlainText("edited");
  window.findChild<QPushButton*>("textDialogCopy")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "edited");
  ASSERT_TRUE(waitFor([&] { return window.size() == before; }));
  EXPECT_TRUE(recorder->opened.empty());
}

TEST_F(QRFixture, TapOnAShareLinkOpensIt) {
  std::string link = shareLinkBase + "MTIzNA";
  QR* qr = panelWith(link);
  ASSERT_TRUE(qr->isIO);
  qr->tapLink();
  ASSERT_EQ(recorder->opened.size(), 1u);
  EXPECT_EQ(recorder->opened[0].toString().toStdString(), link);
}

TEST_F(QRFixture, ShowSelectsSettingsAndOpensOnlyTheQRSection) {
  QR* qr = panelWith("x");
  qr->Show();  // no tabs and no accordion: nothing happens
  Accordion acc;
  acc.Append("Relay", new QWidget);
  acc.Append(QR::kTitle, new QWidget);
  // Opening the other section first makes the result {1} prove that Show closes it as well as
  // opening its own.
  acc.Open(0);
  setSettingsAccordion(&acc);
  qr->Show();
  EXPECT_EQ(acc.openIndices(), std::vector<int>{1});
  // The accordion is local to this test, so the global pointer to it has to be cleared before it
  // goes out of scope.
  setSettingsAccordion(nullptr);
}

}  // namespace
}  // namespace zorv::app
