// What a copy shows on its row: the button turned into a cancel button, the bar counting up,
// and the row given back at the end. A copy thread only records what it wants shown; the GUI
// thread applies everything recorded for all rows in one pass, so a burst of small copies costs
// one posted event, the latest bar value of a row wins, and a copy that began and ended between
// two passes only sets its bar once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "widgets/file_row.hpp"

namespace zorv::app {

class RowCopyView {
 public:
  // cancel runs on the GUI thread when the row's button is tapped during the copy.
  static std::shared_ptr<RowCopyView> start(Row row, int64_t size, std::function<void()> cancel);
  void value(double v);
  // written: the bytes the copy really wrote; a whole copy's bar ends full at that number, a
  // failed one's row gets back the bar it had before the copy.
  void end(int64_t written, bool whole = true);

  struct State;

 private:
  explicit RowCopyView(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace zorv::app
