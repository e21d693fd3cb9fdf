// The relay sections in the Settings tab's place: they build, Show opens the QR section of the
// real accordion, and the page renders (saved to ZORV_SHOT_DIR when set, for looking at).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QScrollArea>

#include "accordion.hpp"
#include "link_settings.hpp"
#include "qr_panel.hpp"
#include "relay_settings.hpp"
#include "relay_test_util.hpp"
#include "select_widget.hpp"
#include "share_link.hpp"

namespace zorv::app {
namespace {

using Fixture = test::FreshRelayStores;

TEST_F(Fixture, PageBuildsShowsTheQRSectionAndRenders) {
  writeStartDefaults(prefs(), "en-US", "relay.test", "relay6.test");
  QGuiApplication::clipboard()->setText(QString::fromStdString(toURI({"4711-alpha-bravo", "default", "relay.test:9009"})));
  TabItem item = relaySettingsTabItem(qApp, nullptr);
  std::unique_ptr<QWidget> page(item.content);
  page->resize(350, 1500);
  Accordion* acc = settingsAccordion();
  ASSERT_NE(acc, nullptr);
  ASSERT_EQ(acc->count(), 3);
  ASSERT_NE(qrPanel(), nullptr);
  EXPECT_TRUE(qrPanel()->isIO);
  qrPanel()->Show();
  EXPECT_EQ(acc->openIndices(), std::vector<int>{2});
  acc->Open(0);
  acc->Open(1);
  auto* host = page->findChild<Select*>("relayHostSelect");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->Selected, "...");
  auto* profile = page->findChild<Select*>("relayProfileSelect");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->Selected, "default");
  page->show();
  test::drainEvents();
  QImage shot = acc->grab().toImage();
  ASSERT_FALSE(shot.isNull());
  if (const char* dir = std::getenv("ZORV_SHOT_DIR")) shot.save(QString(dir) + "/relay-settings.png");
  // The code is drawn: black and white modules inside the image label.
  auto* image = page->findChild<QLabel*>("qrImage");
  QImage code = image->grab().toImage();
  QPoint c = code.rect().center();
  bool dark = false, light = false;
  for (int dx = -100; dx <= 100; dx += 3) {
    QColor px = code.pixelColor(c + QPoint(dx, 0));
    (px.lightness() < 60 ? dark : light) |= true;
  }
  EXPECT_TRUE(dark && light);
  tabCallbacks().erase(kSettingsTab);
}

}  // namespace
}  // namespace zorv::app
