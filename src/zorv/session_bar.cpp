#include "zorv/session_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace zorv {
namespace {

std::string bytesText(int64_t n) {
  const char* units = "kMGTPE";
  if (n < 1000) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  int e = -1;
  while (v >= 1000 && e < 5) {
    v /= 1000;
    ++e;
  }
  return fmt::format("{:.1f} {}B", v, units[e]);
}

class TextBar : public SessionBar {
 public:
  explicit TextBar(BarSettings s) : s_(std::move(s)) { draw(true); }
  ~TextBar() override = default;

  void Add(int64_t n) override {
    int64_t now = done_.fetch_add(n) + n;
    if (s_.max > 0 && now >= s_.max) {
      Finish();
      return;
    }
    draw(false);
  }

  void Finish() override {
    if (finished_.exchange(true)) return;
    done_ = std::max<int64_t>(done_.load(), s_.max);
    draw(true);
    if (s_.visible) {
      std::lock_guard lock(mu_);
      std::fputs(s_.clearOnFinish ? "\r\033[2K\r" : "", stderr);
    }
    if (s_.onCompletion) s_.onCompletion();
  }

 private:
  void draw(bool force) {
    if (!s_.visible) return;
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    int64_t d = done_.load();
    int pct = s_.max > 0 ? static_cast<int>(100 * std::min(d, s_.max) / s_.max) : 100;
    const int width = 20;
    int fill = pct * width / 100;
    std::string bar(static_cast<size_t>(fill), '#');
    bar.resize(width, ' ');
    std::string line = fmt::format("\r{} {:3d}% |{}| ({}/{})", s_.description, pct, bar, bytesText(d),
                                   bytesText(s_.max));
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  BarSettings s_;
  std::atomic<int64_t> done_{0};
  std::atomic<bool> finished_{false};
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

std::unique_ptr<SessionBar> MakeSessionBar(BarSettings settings) {
  return std::make_unique<TextBar>(std::move(settings));
}

int TerminalWidth() {
  struct winsize ws {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* c = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(c, &end, 10);
    if (end && *end == 0 && end != c && v > 0) return static_cast<int>(v);
  }
  return 80;
}

std::string FormatDescription(const std::string& description) {
  size_t limit = static_cast<size_t>(std::max(12, TerminalWidth() - 78));
  // count code points
  std::vector<size_t> starts;
  for (size_t i = 0; i < description.size(); ++i) {
    if ((static_cast<unsigned char>(description[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= limit) return description;
  return description.substr(0, starts[limit - 3]) + "...";
}

}  // namespace zorv
