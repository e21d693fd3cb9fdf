// The queue's rows in bulk: a row keeps its label, bar and button state and repaints its line
// when they change; a burst of rows made from a worker keeps its order and keys, reaches the list
// in one insertion, refreshes the send view once and makes no widget per row; drops and clears
// keep what is left in order; a tap on a drawn button runs the row's handler.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QPixmap>
#include <QSignalSpy>
#include <QTest>

#include "app_test_util.hpp"
#include "widgets/progress.hpp"
#include "send/send_queue.hpp"
#include "widgets/transfer_list_delegate.hpp"

namespace zorv::app {
namespace {

using test::drainEvents;

TEST(RowState, KeptInTheRowAndShownThroughItsObjects) {
  std::unique_ptr<FileRow> row(newFileRow("name"));
  QPixmap pm(8, 8);
  pm.fill(Qt::blue);
  const QIcon icon(pm);
  int taps = 0;
  row->setText("shown text");
  row->setSizes(5, 2);
  row->setAction(icon, [&] { ++taps; });
  row->setActionVisible(false);
  EXPECT_EQ(row->text(), "shown text");
  EXPECT_EQ(row->barValueMax(), (std::pair<double, double>{2, 5}));
  row->setSizes(0);  // an empty file: full at 0.1
  EXPECT_EQ(row->barValueMax(), (std::pair<double, double>{0.1, 0.1}));
  row->setSizes(5, 2);

  button(row.get(), false, 0, [&](RowButton* b) {
    EXPECT_TRUE(b->isHidden());
    EXPECT_EQ(b->icon().cacheKey(), icon.cacheKey());
    b->click();  // a hidden button does nothing
    b->setVisible(true);
    b->click();
  });
  EXPECT_EQ(taps, 1);
  bar(row.get(), false, [&](RowBar* b) {
    EXPECT_DOUBLE_EQ(b->max(), 5);
    EXPECT_DOUBLE_EQ(b->value(), 2);
    EXPECT_EQ(b->text().toStdString(), shortFormatter(0, 5, 2));
  });
  row->setText("later");
  row->setValue(5);
  label(row.get(), false, [&](RowLabel* l) { EXPECT_EQ(l->text(), "later"); });
  EXPECT_EQ(row->barValueMax(), (std::pair<double, double>{5, 5}));

  FileRow bare;  // no bar at all: never ready
  EXPECT_FALSE(bare.barValueMax());
}

TEST(RowState, AReceivedRowKeepsItsSecondButtonAndNames) {
  std::unique_ptr<FileRow> row(newFileRow("got.bin", true));
  int saves = 0;
  row->setSecondAction(QIcon(), [&] { ++saves; });
  row->setSecondVisible(false);
  row->setButtonNames("recvRemove", "recvSave");
  EXPECT_TRUE(row->hasSecondButton());
  EXPECT_EQ(row->buttonName(false), "recvRemove");
  EXPECT_EQ(row->buttonName(true), "recvSave");
  EXPECT_FALSE(row->tap(true));
  row->setSecondVisible(true);
  EXPECT_TRUE(row->tap(true));
  EXPECT_EQ(saves, 1);
}

QString nth(int i) { return QString("f%1").arg(i, 4, 10, QChar('0')); }

std::vector<QString> lines(const SendQueue& queue) {
  std::vector<QString> out;
  for (const QString& s : queue.model()->labels()) out.push_back(s);
  return out;
}

void makeRows(SendQueue& queue, int from, int to) {
  for (int i = from; i < to; ++i) {
    RowRecipe recipe;
    recipe.text = nth(i);
    recipe.folder = false;
    recipe.size = 10;
    recipe.deletes = true;
    queue.makeRow("/staging/" + nth(i).toStdString(), recipe);
  }
}

TEST(SendQueueBurst, KeepsOrderAndKeysInOneInsertionWithNoWidgetPerRow) {
  QWidget container;
  container.resize(300, 400);
  container.show();
  auto queue = SendQueue::create(&container);
  drainEvents();
  const auto widgets = container.findChildren<QWidget*>().size();
  int refreshes = 0;
  queue->refreshSendView = [&] { ++refreshes; };
  QSignalSpy inserted(queue->model(), &QAbstractItemModel::rowsInserted);
  constexpr int kRows = 2000;
  {
    std::jthread worker([&] {
      for (int i = 0; i < kRows; ++i) queue->batch([&queue, i] { makeRows(*queue, i, i + 1); });
    });
  }
  ASSERT_TRUE(test::waitFor([&] {
    drainEvents();
    return queue->rows().size() == static_cast<size_t>(kRows);
  }));
  EXPECT_LE(refreshes, kRows / 10) << "one refresh per burst, not per row";
  EXPECT_LE(inserted.count(), kRows / 10) << "one insertion per burst, not per row";
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(queue->rows().contains("/staging/" + nth(i).toStdString())) << i;

  std::vector<QString> want;
  for (int i = 0; i < kRows; ++i) want.push_back(nth(i));
  EXPECT_EQ(queue->shownRows(), kRows);
  EXPECT_EQ(lines(*queue), want);
  drainEvents();
  EXPECT_EQ(container.findChildren<QWidget*>().size(), widgets) << "rows are lines of a model, not widgets";
  Row last = queue->rows().load("/staging/" + nth(kRows - 1).toStdString());
  ASSERT_TRUE(last);
  EXPECT_TRUE(queue->allReady());
  QSignalSpy changed(queue->model(), &QAbstractItemModel::dataChanged);
  last->setSizes(10, 3);  // a copy running through a row nobody sees
  EXPECT_FALSE(queue->allReady());
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), kRows - 1) << "only its own line repaints";
  last->setSizes(10);

  // Dropped rows leave the list; the rest keep their order.
  for (int i : {3, 50, 199}) queue->removeEntry("/staging/" + nth(i).toStdString(), Row(), false);
  drainEvents();
  want.erase(want.begin() + 199);
  want.erase(want.begin() + 50);
  want.erase(want.begin() + 3);
  EXPECT_EQ(lines(*queue), want);
  EXPECT_EQ(queue->rows().size(), static_cast<size_t>(kRows - 3));
  EXPECT_EQ(last->line(), kRows - 4) << "a line's number follows the drops above it";

  // A rebuild: the rows are forgotten and made again before the old ones have left the list.
  queue->clearQueue(false);
  makeRows(*queue, 0, 1);
  drainEvents();
  EXPECT_EQ(lines(*queue), std::vector<QString>{nth(0)});
  EXPECT_EQ(queue->shownRows(), 1);

  queue->clearQueue(false);
  drainEvents();
  EXPECT_TRUE(queue->rows().empty());
  EXPECT_EQ(queue->shownRows(), 0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(last) << "a dropped row is deleted";
}

TEST(TransferList, ATapOnADrawnButtonRunsTheRowsHandler) {
  QWidget container;
  container.resize(300, 200);
  container.show();
  auto queue = SendQueue::create(&container);
  makeRows(*queue, 0, 3);
  Row second = queue->rows().load("/staging/" + nth(1).toStdString());
  ASSERT_TRUE(second);
  int taps = 0;
  second->setAction(second->actionIcon(), [&] { ++taps; });
  TransferListView* view = transferViewOf(&container);
  ASSERT_TRUE(view);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&container));
  QRect line = view->visualRect(queue->model()->index(1));
  ASSERT_FALSE(line.isEmpty());
  EXPECT_GT(line.width(), 200) << "a line spans the list";
  // The button comes first in the line; the label's far end is no button.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, line.topLeft() + QPoint(6, line.height() / 2 - 2));
  drainEvents();
  EXPECT_EQ(taps, 1);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(line.right() - 4, line.center().y()));
  drainEvents();
  EXPECT_EQ(taps, 1);
  // The keyboard: Delete taps the current line's first button.
  view->setFocus();
  view->setCurrentIndex(queue->model()->index(1));
  QTest::keyClick(view, Qt::Key_Delete);
  drainEvents();
  EXPECT_EQ(taps, 2);
  // A shown line draws as the row widgets would: something other than the background.
  QImage img = view->viewport()->grab(line).toImage();
  QColor corner = img.pixelColor(img.width() - 1, img.height() - 1);
  bool drawn = false;
  for (int x = 0; x < img.width() && !drawn; ++x)
    for (int y = 0; y < img.height() && !drawn; ++y) drawn = img.pixelColor(x, y) != corner;
  EXPECT_TRUE(drawn);
}

}  // namespace
}  // namespace zorv::app
