// The bars a session shows on standard error: one per file, one-unit bars for items that need no
// data, the resume-scan bar. A small seam over the terminal progress-bar component.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zorv {

struct BarSettings {
  int64_t max = 0;
  std::string description;
  bool visible = true;
  bool fullWidth = false;
  bool clearOnFinish = false;
  bool scanBar = false;  // the resume scan's bar: no blank first drawing, no count
  std::function<void()> onCompletion;
  // Drawn at the console's pace rather than line by line (see progressbar::Settings::paced);
  // mustDrawFinal: the final line shows whatever the pace.
  bool paced = false;
  std::function<bool()> mustDrawFinal;
};

class SessionBar {
 public:
  virtual ~SessionBar() = default;
  virtual void Add(int64_t n) = 0;
  virtual void Finish() = 0;
};

std::unique_ptr<SessionBar> MakeSessionBar(BarSettings settings);

// Fits a description to the terminal: at most max(12, width - 78) characters.
std::string FormatDescription(const std::string& description);
int TerminalWidth();
// Whether the last line this thread's bar was asked to draw was drawn (paced bars skip some).
bool BarLineDrawn();

}  // namespace zorv
