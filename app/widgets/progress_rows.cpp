#include "widgets/progress_rows.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <QIcon>

#include "core/app_state.hpp"
#include "widgets/progress.hpp"
#include "look/theme.hpp"

namespace zorv::app {

struct RowCopyView::State {
  Row row;
  int64_t size = 0;
  std::function<void()> cancel;

  // Asked by the copy thread since the last pass; guarded by mu.
  std::mutex mu;
  bool queued = false, beginAsked = false, endAsked = false, whole = true;
  std::optional<double> value;
  int64_t written = 0;

  // GUI thread only: what the row had before the copy.
  bool begun = false, ended = false, hidSecond = false;
  std::function<void()> handler;
  QIcon icon;
  std::optional<std::pair<double, double>> bar;  // value, maximum
};

namespace {

using State = RowCopyView::State;

// A received-file row's second button hides for the copy.
void begin(State& s) {
  FileRow* row = s.row.data();
  if (row->hasSecondButton()) {
    row->setSecondVisible(false);
    s.hidSecond = true;
  }
  s.handler = row->actionHandler();
  s.icon = row->actionIcon();
  s.bar = row->barValueMax();
  row->setAction(themeIcon("cancel"), s.cancel);
  row->setSizes(static_cast<double>(s.size), 0);
}

void restore(State& s, int64_t written, bool whole) {
  FileRow* row = s.row.data();
  row->setAction(s.icon, std::move(s.handler));
  if (whole) {
    row->setSizes(static_cast<double>(written));
  } else if (s.bar) {
    row->setSizes(s.bar->second, s.bar->first);
  }
  if (s.hidSecond) row->setSecondVisible(true);
}

void apply(State& s) {
  bool beginAsked, endAsked, whole;
  std::optional<double> value;
  int64_t written;
  {
    std::lock_guard lock(s.mu);
    beginAsked = std::exchange(s.beginAsked, false);
    endAsked = std::exchange(s.endAsked, false);
    value = std::exchange(s.value, std::nullopt);
    written = s.written;
    whole = s.whole;
    s.queued = false;
  }
  if (!s.row || s.ended) return;
  if (beginAsked && endAsked && !s.begun) {
    // Over before anyone could see or cancel it: the button never changes, nor a failed copy's bar.
    s.ended = true;
    if (whole) s.row->setSizes(static_cast<double>(written));
    return;
  }
  if (beginAsked && !s.begun) {
    s.begun = true;
    begin(s);
  }
  if (endAsked) {
    s.ended = true;
    restore(s, written, whole);
    return;
  }
  if (value && s.begun) s.row->setValue(*value);
}

// The rows with something to show, applied together on the GUI thread.
class Pass {
 public:
  void add(std::shared_ptr<State> s) {
    bool first;
    {
      std::lock_guard lock(mu_);
      first = dirty_.empty();
      dirty_.push_back(std::move(s));
    }
    if (first) runOnMain([this] { run(); });
  }

 private:
  void run() {
    std::vector<std::shared_ptr<State>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(dirty_);
    }
    for (auto& s : work) apply(*s);
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<State>> dirty_;
};

Pass& pass() {
  static Pass* p = new Pass;  // outlives every copy thread at exit
  return *p;
}

template <class F>
void ask(const std::shared_ptr<State>& s, F&& change) {
  bool enqueue;
  {
    std::lock_guard lock(s->mu);
    change(*s);
    enqueue = !std::exchange(s->queued, true);
  }
  if (enqueue) pass().add(s);
}

}  // namespace

std::shared_ptr<RowCopyView> RowCopyView::start(Row row, int64_t size, std::function<void()> cancel) {
  if (!row) return nullptr;
  auto s = std::make_shared<State>();
  s->row = row;
  s->size = size;
  s->cancel = std::move(cancel);
  ask(s, [](State& st) { st.beginAsked = true; });
  return std::shared_ptr<RowCopyView>(new RowCopyView(std::move(s)));
}

void RowCopyView::value(double v) {
  ask(s_, [v](State& st) { st.value = v; });
}

void RowCopyView::end(int64_t written, bool whole) {
  ask(s_, [written, whole](State& st) {
    st.endAsked = true;
    st.written = written;
    st.whole = whole;
  });
}

}  // namespace zorv::app
