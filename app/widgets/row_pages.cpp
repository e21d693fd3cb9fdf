/*
 * Moves file rows between a queue under a hidden holder and the page widgets stacked in the
 * container. append places or queues a row, fill drains the queue while shown_ is below limit_,
 * and discard takes rows out of both. These steps share shown_ and wrap page changes in hold and
 * release, which must pair up: a missing release leaves the touched pages hidden.
 */
#include "widgets/row_pages.hpp"

#include <unordered_set>

#include <QLayoutItem>
#include <QVBoxLayout>
#include <QWidget>

namespace zorv::app {

RowPages::RowPages(QWidget* container, const QString& pageName, const QString& holderName)
    : container_(container), pageName_(pageName) {
  if (!container) return;
  box_ = new QVBoxLayout(container);
  box_->setContentsMargins(0, 0, 0, 0);
  box_->setAlignment(Qt::AlignTop);
  holder_ = new QWidget(container);
  holder_->setObjectName(holderName);
  holder_->hide();
}

// May open a page as a side effect; it is empty, so the next place finds it as the last page and
// uses it.
QWidget* RowPages::nextParent() {
  if (!container_) return nullptr;
  if (full()) return holder_;
  return openPage()->parentWidget();
}

// Looks at the last page alone, so gaps that discard leaves in earlier pages are not refilled and
// rows keep their order.
QVBoxLayout* RowPages::openPage() {
  if (int n = box_->count(); n > 0) {
    if (auto* last = qobject_cast<QVBoxLayout*>(box_->itemAt(n - 1)->widget()->layout()); last->count() < kRowPage)
      return last;
  }
  auto* page = new QWidget(container_);
  page->setObjectName(pageName_);
  auto* box = new QVBoxLayout(page);
  box->setContentsMargins(0, 0, 0, 0);
  box_->addWidget(page);
  return box;
}

void RowPages::unsettle(QWidget* page) {
  if (page->isHidden()) return;
  page->hide();
  unsettled_.emplace_back(page);
}

// The page stays hidden until the burst is over: a row shown in a shown page would lay out every
// ancestor at once, and the page once per row.
void RowPages::place(FileRow* row) {
  QVBoxLayout* page = openPage();
  QWidget* w = page->parentWidget();
  unsettle(w);
  if (row->parentWidget() != w) row->setParent(w);
  page->addWidget(row);
  row->show();
  ++shown_;
}

void RowPages::append(FileRow* row) {
  if (!container_) {
    row->deleteLater();
    return;
  }
  if (full()) {
    if (row->parentWidget() != holder_) row->setParent(holder_);
    waiting_.emplace_back(row);
    return;
  }
  hold();
  place(row);
  release();
}

bool RowPages::release() {
  if (--held_ > 0) return false;
  for (auto& page : unsettled_)
    if (page) page->show();
  unsettled_.clear();
  return true;
}

void RowPages::fill() {
  if (!container_) return;
  hold();
  while (shown_ < limit_ && !waiting_.empty()) {
    // A row deleted while it waited is null here and takes no shown place. With 150 shown, a limit
    // of 200 and 100 live rows waiting, 50 move.
    Row row = waiting_.front();
    waiting_.pop_front();
    if (row) place(row);
  }
  release();
}

void RowPages::showMore() {
  limit_ += kRowPage;
  fill();
}

void RowPages::discard(const std::vector<Row>& rows) {
  std::unordered_set<QWidget*> gone;
  for (const Row& r : rows)
    if (r) gone.insert(r.data());
  if (gone.empty()) return;
  if (container_) {
    hold();
    std::unordered_set<QWidget*> pages;
    for (QWidget* w : gone)
      if (QWidget* page = w->parentWidget(); page && page != holder_) pages.insert(page);
    for (QWidget* page : pages) {
      auto* box = qobject_cast<QVBoxLayout*>(page->layout());
      if (!box || box_->indexOf(page) < 0) continue;
      unsettle(page);
      // Taken from the back, then re-added in reverse, so the remaining rows keep their order.
      std::vector<QLayoutItem*> items;
      while (QLayoutItem* item = box->takeAt(box->count() - 1)) items.push_back(item);
      for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if ((*it)->widget() && gone.contains((*it)->widget())) {
          --shown_;
          delete *it;
        } else {
          box->addItem(*it);
        }
      }
      if (box->count() == 0) {
        box_->removeWidget(page);
        // Without this, release would show the emptied page again before its deferred deletion.
        std::erase(unsettled_, QPointer<QWidget>(page));
        page->deleteLater();
      }
    }
    std::erase_if(waiting_, [&](const Row& r) { return !r || gone.contains(r.data()); });
    release();
  }
  for (QWidget* w : gone) {
    w->hide();
    w->deleteLater();
  }
}

}  // namespace zorv::app
