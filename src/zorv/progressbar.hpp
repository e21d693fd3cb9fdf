// The terminal progress bar: one line redrawn in place, showing a description, the share done,
// the bar itself and, as asked, amounts (bytes or units) and the rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zorv::progressbar {

struct Settings {
  int width = 40;                  // bar characters; 0 draws no bar
  std::string description;         // shown in front, as given (fit it with formatDescription)
  bool renderBlankState = false;   // draw the empty bar when it is made
  bool showBytes = false;          // amounts and rate as byte counts
  bool showCount = false;          // "(current/max)"
  bool toStderr = true;            // else standard output
  std::chrono::milliseconds throttle{0};  // minimum time between redraws (the last one always shows)
  bool visible = true;             // false draws nothing; the completion callback still runs
  // Once, when the amount reaches the maximum or on Finish, after the final line is drawn and
  // outside the bar's lock (it may query the bar).
  std::function<void()> onCompletion;
  bool clearOnFinish = false;      // erase the line once complete
  bool fullWidth = false;          // the bar takes what the terminal width leaves
  // Where the text goes; by default standard error or output. Tests capture it here.
  std::function<void(std::string_view)> writer;
  // Paced bars draw, between all of them, at most once per pace: a folder of small files is not
  // three lines per file. Their lines (a final one included) are skipped while the pace has not
  // passed, unless mustDrawFinal says the final line must show.
  bool paced = false;
  std::function<bool()> mustDrawFinal;
};

// The pace of paced bars (process-wide: one terminal).
inline constexpr std::chrono::milliseconds kPace{100};
// Whether the last line a bar of this thread was asked to draw was drawn; a completion callback
// asks it about its bar's final line.
bool LastRenderDrew();
// Tests: the next paced draw is not held back by earlier ones.
void ResetPace();

class ProgressBar {
 public:
  ProgressBar(int64_t max, Settings settings);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Safe from any thread. The amount stops at the maximum.
  void Add(int64_t n);
  // Sets the amount to the maximum and completes the bar (once).
  void Finish();

  int64_t Current() const;
  int64_t Max() const { return max_; }
  bool IsFinished() const;

 private:
  void renderLocked(bool force);
  void completeLocked();
  std::string lineLocked() const;
  void write(std::string_view s) const;

  const int64_t max_;
  Settings s_;
  mutable std::mutex mu_;
  int64_t current_ = 0;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_{};
  bool drawn_ = false;
};

std::unique_ptr<ProgressBar> New(int64_t max, Settings settings);

// Columns of the terminal on standard error, else standard output, else COLUMNS, else 80.
int TerminalWidth();
// At most max(12, width - 78) code points: a longer text keeps its first limit - 3 and gets "...".
std::string formatDescription(std::string_view description);
// The same for a given terminal width.
std::string formatDescription(std::string_view description, int width);

}  // namespace zorv::progressbar
