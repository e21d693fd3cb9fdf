/*
 * Keeps file rows in two arrays: those the view has been told about, and those waiting for the
 * last hold to end. Appending always goes through the waiting array, which is emptied at once when
 * nothing is held. Each row carries a pointer back to its model and its line number, so a change
 * finds its line without a search; every removal must therefore renumber the rows behind it.
 */
#include "widgets/transfer_list_model.hpp"

#include <algorithm>
#include <unordered_set>

namespace zorv::app {
namespace {

// Past this many separate stretches of dropped lines, one reset is cheaper for the view than a
// removal per stretch.
constexpr size_t kMaxRemovals = 32;

}  // namespace

TransferListModel::TransferListModel(QObject* parent) : QAbstractListModel(parent) {}

TransferListModel::~TransferListModel() {
  for (FileRow* r : rows_) delete r;
  for (FileRow* r : pending_) delete r;
}

int TransferListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TransferListModel::data(const QModelIndex& index, int role) const {
  FileRow* row = index.isValid() ? rowAt(index.row()) : nullptr;
  if (!row) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return row->text();
    default:
      return {};
  }
}

FileRow* TransferListModel::rowAt(int i) const {
  return i >= 0 && static_cast<size_t>(i) < rows_.size() ? rows_[static_cast<size_t>(i)] : nullptr;
}

void TransferListModel::append(FileRow* row) {
  if (!row) return;
  row->model_ = this;
  // Waiting rows are numbered as if already inserted, so moving them over later changes no number.
  row->line_ = static_cast<int>(rows_.size() + pending_.size());
  pending_.push_back(row);
  if (!held()) insertPending();
}

bool TransferListModel::release() {
  if (--held_ > 0) return false;
  insertPending();
  return true;
}

void TransferListModel::insertPending() {
  if (pending_.empty()) return;
  int first = static_cast<int>(rows_.size());
  // Qt takes an inclusive range: 3 rows waiting behind 5 are announced as 5 to 7. An empty batch
  // would give a last line before the first, hence the early return.
  beginInsertRows({}, first, first + static_cast<int>(pending_.size()) - 1);
  rows_.insert(rows_.end(), pending_.begin(), pending_.end());
  pending_.clear();
  endInsertRows();
}

void TransferListModel::renumber(size_t from) {
  for (size_t i = from; i < rows_.size(); ++i) rows_[i]->line_ = static_cast<int>(i);
  for (size_t i = 0; i < pending_.size(); ++i) pending_[i]->line_ = static_cast<int>(rows_.size() + i);
}

void TransferListModel::discard(const std::vector<Row>& rows) {
  // The set drops duplicates, so a row passed twice is removed and deleted once.
  std::unordered_set<FileRow*> gone;
  for (const Row& r : rows)
    if (r && r->model_ == this) gone.insert(r.data());
  if (gone.empty()) return;
  std::erase_if(pending_, [&](FileRow* r) { return gone.contains(r); });
  // The dropped lines, as stretches of neighbours.
  std::vector<int> lines;
  // A row that was still waiting has a number past the end of rows_, so it adds no line to remove
  // from the view.
  for (FileRow* r : gone)
    if (static_cast<size_t>(r->line_) < rows_.size() && rows_[static_cast<size_t>(r->line_)] == r) lines.push_back(r->line_);
  std::sort(lines.begin(), lines.end());
  std::vector<std::pair<int, int>> stretches;
  for (int l : lines) {
    if (!stretches.empty() && stretches.back().second + 1 == l) {
      stretches.back().second = l;
    } else {
      stretches.emplace_back(l, l);
    }
  }
  size_t from = lines.empty() ? rows_.size() : static_cast<size_t>(lines.front());
  if (stretches.size() > kMaxRemovals) {
    beginResetModel();
    std::erase_if(rows_, [&](FileRow* r) { return gone.contains(r); });
    renumber(from);
    endResetModel();
  } else {
    // From the last stretch up, so the earlier lines keep their numbers meanwhile.
    for (auto it = stretches.rbegin(); it != stretches.rend(); ++it) {
      beginRemoveRows({}, it->first, it->second);
      rows_.erase(rows_.begin() + it->first, rows_.begin() + it->second + 1);
      endRemoveRows();
    }
    renumber(from);
  }
  for (FileRow* r : gone) {
    r->model_ = nullptr;
    r->line_ = -1;
    // The row is in neither array now, so the destructor cannot delete it a second time.
    r->deleteLater();
  }
}

void TransferListModel::rowChanged(FileRow* row, bool reshaped) {
  if (!row || row->model_ != this) return;
  auto line = static_cast<size_t>(row->line_);
  if (line >= rows_.size() || rows_[line] != row) return;  // not in the view yet
  QModelIndex i = index(row->line_);
  emit dataChanged(i, i);
  if (reshaped) emit linesReshaped();
}

QStringList TransferListModel::labels() const {
  QStringList out;
  out.reserve(static_cast<qsizetype>(rows_.size()));
  for (FileRow* r : rows_) out << r->text();
  return out;
}

FileRow* TransferListModel::rowLabelled(const QString& text) const {
  for (FileRow* r : rows_)
    if (r->text() == text) return r;
  return nullptr;
}

}  // namespace zorv::app
