// The queue's rows in bulk: a row keeps its label, bar and button state until it is first shown,
// a burst of rows made from a worker keeps its order and keys, fills pages of shown rows and
// refreshes the send view once, and drops and clears keep what is left in order.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QPixmap>
#include <QVBoxLayout>

#include "app_test_util.hpp"
#include "send/send_queue.hpp"

namespace zorv::app {
namespace {

using test::drainEvents;

TEST(RowState, KeptUntilTheObjectsExistThenOnThem) {
  std::unique_ptr<FileRow> row(newFileRow("name"));
  QPixmap pm(8, 8);
  pm.fill(Qt::blue);
  const QIcon icon(pm);
  int taps = 0;
  row->setText("shown text");
  row->setSizes(5, 2);
  row->setAction(icon, [&] { ++taps; });
  row->setActionVisible(false);
  EXPECT_FALSE(row->built());
  EXPECT_EQ(row->text(), "shown text");
  EXPECT_EQ(row->barValueMax(), (std::pair<double, double>{2, 5}));
  row->setSizes(0);  // an empty file: full at 0.1
  EXPECT_EQ(row->barValueMax(), (std::pair<double, double>{0.1, 0.1}));
  row->setSizes(5, 2);
  EXPECT_FALSE(row->built());

  const auto& objects = row->objects();
  auto* b = qobject_cast<TapButton*>(objects[0].data());
  auto* bar = qobject_cast<ProgressBar*>(objects[1].data());
  auto* l = qobject_cast<QLabel*>(objects.back().data());
  ASSERT_TRUE(b && bar && l);
  EXPECT_EQ(l->text(), "shown text");
  EXPECT_DOUBLE_EQ(bar->max(), 5);
  EXPECT_DOUBLE_EQ(bar->value(), 2);
  EXPECT_TRUE(b->isHidden());
  EXPECT_EQ(b->icon().cacheKey(), icon.cacheKey());
  b->click();
  EXPECT_EQ(taps, 1);

  // Built: the same calls go to the objects.
  row->setText("later");
  row->setValue(5);
  row->setActionVisible(true);
  EXPECT_EQ(l->text(), "later");
  EXPECT_DOUBLE_EQ(bar->value(), 5);
  EXPECT_FALSE(b->isHidden());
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
  EXPECT_FALSE(row->built());
  const auto& objects = row->objects();
  ASSERT_EQ(objects.size(), 4u);
  auto* save = qobject_cast<TapButton*>(objects[2].data());
  ASSERT_TRUE(save);
  EXPECT_EQ(objects[0]->objectName(), "recvRemove");
  EXPECT_EQ(save->objectName(), "recvSave");
  EXPECT_TRUE(save->isHidden());
  save->click();
  EXPECT_EQ(saves, 1);
  row->setSecondVisible(true);
  EXPECT_FALSE(save->isHidden());
}

// The texts of the shown rows, page by page, in the order they are shown.
std::vector<QString> shownTexts(QWidget* container) {
  std::vector<QString> out;
  auto* pages = container->layout();
  for (int i = 0; i < pages->count(); ++i) {
    QLayout* page = pages->itemAt(i)->widget()->layout();
    for (int j = 0; j < page->count(); ++j) out.push_back(qobject_cast<FileRow*>(page->itemAt(j)->widget())->text());
  }
  return out;
}

QString nth(int i) { return QString("f%1").arg(i, 4, 10, QChar('0')); }

TEST(SendQueueBurst, KeepsOrderAndKeysAndMakesObjectsOnlyForShownRows) {
  QWidget container;
  container.resize(300, 400);
  container.show();
  auto queue = SendQueue::create(&container);
  int refreshes = 0;
  queue->refreshSendView = [&] { ++refreshes; };
  constexpr int kRows = 2 * SendQueue::kRowPage + 50;
  {
    std::jthread worker([&] {
      for (int i = 0; i < kRows; ++i) {
        queue->batch([&queue, i] {
          RowRecipe recipe;
          recipe.text = nth(i);
          recipe.folder = false;
          recipe.size = 10;
          recipe.deletes = true;
          queue->makeRow("/staging/" + nth(i).toStdString(), recipe);
        });
      }
    });
  }
  ASSERT_TRUE(test::waitFor([&] {
    drainEvents();
    return queue->rows().size() == static_cast<size_t>(kRows);
  }));
  EXPECT_LE(refreshes, kRows / 10) << "one refresh per burst, not per row";
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(queue->rows().contains("/staging/" + nth(i).toStdString())) << i;

  std::vector<QString> want;
  for (int i = 0; i < SendQueue::kRowPage; ++i) want.push_back(nth(i));
  EXPECT_EQ(queue->shownRows(), SendQueue::kRowPage);
  EXPECT_EQ(shownTexts(&container), want);
  Row waiting = queue->rows().load("/staging/" + nth(kRows - 1).toStdString());
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->built()) << "a row past the shown page makes no objects";
  EXPECT_TRUE(queue->rows().load("/staging/" + nth(0).toStdString())->built());
  EXPECT_TRUE(queue->allReady());
  waiting->setSizes(10, 3);  // a copy running through a row nobody sees
  EXPECT_FALSE(queue->allReady());
  EXPECT_FALSE(waiting->built());
  waiting->setSizes(10);

  // Dropped rows leave the page; waiting rows fill in after the last shown one, in order.
  for (int i : {3, 50, 199}) queue->removeEntry("/staging/" + nth(i).toStdString(), Row(), false);
  drainEvents();
  want.erase(want.begin() + 199);
  want.erase(want.begin() + 50);
  want.erase(want.begin() + 3);
  for (int i = SendQueue::kRowPage; i < SendQueue::kRowPage + 3; ++i) want.push_back(nth(i));
  EXPECT_EQ(shownTexts(&container), want);
  EXPECT_EQ(queue->rows().size(), static_cast<size_t>(kRows - 3));

  queue->showMore();
  queue->showMore();
  drainEvents();
  EXPECT_EQ(queue->shownRows(), kRows - 3);
  for (int i = SendQueue::kRowPage + 3; i < kRows; ++i) want.push_back(nth(i));
  EXPECT_EQ(shownTexts(&container), want);
  EXPECT_TRUE(waiting->built());

  // A rebuild: the rows are forgotten and made again before the old ones have left the pages.
  queue->clearQueue(false);
  RowRecipe again;
  again.text = nth(0);
  again.folder = false;
  again.size = 10;
  again.deletes = true;
  queue->makeRow("/staging/" + nth(0).toStdString(), again);
  drainEvents();
  EXPECT_EQ(shownTexts(&container), std::vector<QString>{nth(0)});
  EXPECT_EQ(queue->shownRows(), 1);

  queue->clearQueue(false);
  drainEvents();
  EXPECT_TRUE(queue->rows().empty());
  EXPECT_EQ(queue->shownRows(), 0);
  EXPECT_TRUE(shownTexts(&container).empty());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(container.findChildren<FileRow*>().isEmpty());
}

}  // namespace
}  // namespace zorv::app
