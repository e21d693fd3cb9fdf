/*
 * Builds the bars a session draws by translating BarSettings into the progress-bar component's own
 * settings and wrapping the result behind SessionBar. Callers then hold only the interface, and
 * the component's types stay out of the header. The free functions at the end pass straight
 * through to the same component.
 */
#include "zorv/session_bar.hpp"

#include "zorv/progressbar.hpp"

namespace zorv {
namespace {

class TerminalBar : public SessionBar {
 public:
  explicit TerminalBar(std::unique_ptr<progressbar::ProgressBar> bar) : bar_(std::move(bar)) {}
  void Add(int64_t n) override { bar_->Add(n); }
  void Finish() override { bar_->Finish(); }

 private:
  std::unique_ptr<progressbar::ProgressBar> bar_;
};

}  // namespace

std::unique_ptr<SessionBar> MakeSessionBar(BarSettings s) {
  progressbar::Settings p;
  p.width = s.fullWidth ? 0 : 20;
  p.description = std::move(s.description);
  p.renderBlankState = !s.scanBar;
  p.showBytes = true;
  p.showCount = !s.scanBar;
  p.toStderr = true;
  p.throttle = std::chrono::milliseconds(100);
  p.visible = s.visible;
  p.onCompletion = std::move(s.onCompletion);
  p.clearOnFinish = s.clearOnFinish;
  p.fullWidth = s.fullWidth;
  // A scan bar is not paced even when the caller asks for it.
  p.paced = s.paced && !s.scanBar;
  p.mustDrawFinal = std::move(s.mustDrawFinal);
  return std::make_unique<TerminalBar>(progressbar::New(s.max, std::move(p)));
}

int TerminalWidth() { return progressbar::TerminalWidth(); }

bool BarLineDrawn() { return progressbar::LastRenderDrew(); }

std::string FormatDescription(const std::string& description) { return progressbar::formatDescription(description); }

}  // namespace zorv
