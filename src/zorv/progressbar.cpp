/*
 * Draws a one-line bar whose state sits behind a per-bar mutex, while the terminal width and the
 * pace of paced bars are process-wide atomics. Progress updates clamp the amount, then pass
 * through a throttle or pace check before a line is built and written. Completion marks the bar
 * finished, draws with the lock held, and runs the callback after releasing it. The methods ending
 * in Locked expect the caller to hold the mutex.
 */
#include "zorv/progressbar.hpp"

#include <limits>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "utils/bytes.hpp"

namespace zorv::progressbar {
namespace {

// The erase-line sequence between two carriage returns: the new line never shows leftovers of a
// longer old one.
constexpr std::string_view kRewrite = "\r\x1b[2K\r";

int columnsOf(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

// UTF-8: continuation bytes do not start a code point.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Gives the byte offset at which code point number `points` starts, so a cut there never splits a
// character: for "aéb" and 2 it returns 3, as é takes two bytes.
size_t prefixBytes(std::string_view s, size_t points) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == points) return i;
      ++seen;
    }
  }
  return s.size();
}

std::string amount(int64_t n, bool bytes) { return bytes ? utils::ByteCountDecimal(n) : std::to_string(n); }

int measureWidth() {
  if (int w = columnsOf(STDERR_FILENO); w > 0) return w;
  if (int w = columnsOf(STDOUT_FILENO); w > 0) return w;
  if (const char* c = std::getenv("COLUMNS")) {
    std::string_view s(c);
    int w = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), w);
    // The whole value must be a number: "120x" is rejected and the default of 80 applies.
    if (ec == std::errc() && p == s.data() + s.size() && w > 0) return w;
  }
  return 80;
}

// The width is measured once, and again only after the terminal says it changed (SIGWINCH): a
// bar per small file measured it twice per file.
std::atomic<bool> widthStale{true};
std::atomic<int> width{80};
struct sigaction previousWinch {};

// Runs in signal context, so it only marks the width stale and leaves measuring to the next
// TerminalWidth call, then passes the signal on to a plain handler installed earlier.
void onWinch(int sig) {
  widthStale.store(true, std::memory_order_relaxed);
  const auto previous = previousWinch.sa_handler;
  if (!(previousWinch.sa_flags & SA_SIGINFO) && previous != SIG_DFL && previous != SIG_IGN && previous) previous(sig);
}

// Half the minimum, because subtracting the full minimum from a positive clock reading would
// overflow.
std::atomic<int64_t> lastPacedDraw{std::numeric_limits<int64_t>::min() / 2};
thread_local bool renderDrew = false;

// True when a paced line may be drawn now, and then the pace starts again.
bool paceAllows(std::chrono::steady_clock::time_point now) {
  const int64_t t = now.time_since_epoch().count();
  int64_t last = lastPacedDraw.load(std::memory_order_relaxed);
  const int64_t pace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPace).count();
  // If another thread claims the slot first, the failed exchange reloads `last` with its time and
  // the test runs again, so racing bars do not both draw.
  while (t - last >= pace) {
    if (lastPacedDraw.compare_exchange_weak(last, t, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

bool LastRenderDrew() { return renderDrew; }

void ResetPace() { lastPacedDraw.store(std::numeric_limits<int64_t>::min() / 2); }

int TerminalWidth() {
  static const bool watching = [] {
    struct sigaction sa {};
    sa.sa_handler = onWinch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGWINCH, &sa, &previousWinch) == 0;
  }();
  if (!watching) return measureWidth();
  // The flag is cleared before measuring, so a resize that arrives meanwhile sets it again and is
  // picked up by the next call.
  if (widthStale.exchange(false, std::memory_order_relaxed)) width.store(measureWidth(), std::memory_order_relaxed);
  return width.load(std::memory_order_relaxed);
}

std::string formatDescription(std::string_view description, int width) {
  // A width of 100 gives a limit of 22, so a text of 30 code points keeps 19 plus the dots.
  size_t limit = static_cast<size_t>(std::max(12, width - 78));
  if (codePoints(description) <= limit) return std::string(description);
  return std::string(description.substr(0, prefixBytes(description, limit - 3))) + "...";
}

std::string formatDescription(std::string_view description) {
  return formatDescription(description, TerminalWidth());
}

ProgressBar::ProgressBar(int64_t max, Settings settings)
    : max_(std::max<int64_t>(max, 0)), s_(std::move(settings)), start_(std::chrono::steady_clock::now()) {
  if (s_.renderBlankState) {
    std::lock_guard lock(mu_);
    renderLocked(true);
  }
}

std::unique_ptr<ProgressBar> New(int64_t max, Settings settings) {
  return std::make_unique<ProgressBar>(max, std::move(settings));
}

void ProgressBar::Add(int64_t n) {
  {
    std::lock_guard lock(mu_);
    if (finished_ || n <= 0) return;
    // With a maximum of 0, the first positive amount completes the bar at once.
    current_ = std::min(max_, current_ + n);
    if (current_ < max_) {
      renderLocked(false);
      return;
    }
    completeLocked();
  }
  // Outside the lock, so the callback may look at the bar; nothing draws once it is finished.
  if (s_.onCompletion) s_.onCompletion();
}

void ProgressBar::Finish() {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    current_ = max_;
    completeLocked();
  }
  // Only the caller that set finished_ gets here, which keeps the callback to one run; it is also
  // the thread that drew, so LastRenderDrew answers for this bar.
  if (s_.onCompletion) s_.onCompletion();
}

int64_t ProgressBar::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool ProgressBar::IsFinished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void ProgressBar::completeLocked() {
  // Set before drawing, since renderLocked consults mustDrawFinal only for a finished bar.
  finished_ = true;
  renderLocked(true);
  if (s_.visible && s_.clearOnFinish && renderDrew) write(kRewrite);
}

void ProgressBar::renderLocked(bool force) {
  // Cleared ahead of the early returns, so a skipped line is reported as not drawn.
  renderDrew = false;
  if (!s_.visible) return;
  auto now = std::chrono::steady_clock::now();
  if (s_.paced) {
    const bool must = finished_ && s_.mustDrawFinal && s_.mustDrawFinal();
    if (must) {
      // A final line that must show ignores the pace but restarts it, holding back the other paced
      // bars.
      lastPacedDraw.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    } else if (!paceAllows(now)) {
      return;
    }
  } else if (!force && drawn_ && now - lastDraw_ < s_.throttle) {
    return;
  }
  renderDrew = true;
  lastDraw_ = now;
  drawn_ = true;
  std::string out(kRewrite);
  out += lineLocked();
  write(out);
}

std::string ProgressBar::lineLocked() const {
  // Rounds down, so 1 of 3 shows 33% and 100% appears only at the maximum; an empty total counts
  // as done.
  int percent = max_ > 0 ? static_cast<int>(current_ * 100 / max_) : 100;
  std::string head = s_.description.empty() ? "" : s_.description + " ";
  head += fmt::format("{:3d}% ", percent);

  std::string tail;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (s_.showCount || s_.showBytes) {
    tail += " (";
    if (s_.showCount) tail += amount(current_, s_.showBytes) + "/" + amount(max_, s_.showBytes);
    if (s_.showBytes) {
      // The rate is the average since the bar was constructed, not the recent speed.
      int64_t rate = secs > 0 ? static_cast<int64_t>(static_cast<double>(current_) / secs) : 0;
      tail += (s_.showCount ? ", " : "") + utils::ByteCountDecimal(rate) + "/s";
    }
    tail += ")";
  }

  int width = s_.width;
  if (s_.fullWidth) {
    // The 2 covers the bar's edges, and one more column stays free below. With 80 columns, a head
    // of 11 and a tail of 7, used is 20 and the bar gets 59, making a line of 79.
    int used = static_cast<int>(codePoints(head) + codePoints(tail)) + 2;
    width = std::max(10, TerminalWidth() - used - 1);
  }
  if (width <= 0) return head + tail;
  int filled = max_ > 0 ? static_cast<int>(current_ * width / max_) : width;
  std::string bar = "|";
  for (int i = 0; i < width; ++i) bar += i < filled ? "\u2588" : " ";
  bar += "|";
  return head + bar + tail;
}

// Called with the bar's mutex held, so a custom writer that calls Current or Add on the same bar
// would deadlock.
void ProgressBar::write(std::string_view s) const {
  if (s_.writer) {
    s_.writer(s);
    return;
  }
  FILE* f = s_.toStderr ? stderr : stdout;
  std::fwrite(s.data(), 1, s.size(), f);
  // The line has no newline, so without a flush it could sit in the stdout buffer.
  std::fflush(f);
}

}  // namespace zorv::progressbar
