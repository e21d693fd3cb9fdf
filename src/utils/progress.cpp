/*
 * Draws progress on standard error by rewriting one line with a carriage return. The byte bar
 * draws inside the caller's Add calls, while the spinner has a thread of its own that must be
 * joined before its line is cleared. Both stop at most once, so a destructor after Finish or Stop
 * does nothing more. PacedLine is separate: it limits how often a caller's draw function runs and
 * keeps only the newest text in between.
 */
#include "utils/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "utils/bytes.hpp"

namespace zorv::utils {
namespace {

using Clock = std::chrono::steady_clock;

int terminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void writeErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// One column short of the full width, so that the blanks do not wrap onto a new line.
void clearLine() { writeErr("\r" + std::string(static_cast<size_t>(terminalWidth() - 1), ' ') + "\r"); }

class ByteBar final : public Progress {
 public:
  ByteBar(std::string desc, int64_t total) : desc_(std::move(desc)), total_(total), start_(Clock::now()) {
    render();
  }
  ~ByteBar() override { Stop(); }

  void Add(int64_t n) override {
    if (done_) return;
    cur_ += n;
    // Redraw at most ~15 times a second; a fast hash would otherwise spend its time on the terminal.
    auto now = Clock::now();
    // A skipped redraw loses nothing: cur_ already has the bytes, and the next one shows them.
    if (now - last_ >= std::chrono::milliseconds(65)) {
      last_ = now;
      render();
    }
  }
  void Finish() override {
    if (done_) return;
    cur_ = total_;
    render();
    Stop();
  }
  void Stop() override {
    if (done_) return;
    done_ = true;
    clearLine();
  }

 private:
  void render() {
    double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    int64_t rate = secs > 0 ? static_cast<int64_t>(static_cast<double>(cur_) / secs) : 0;
    int pct = total_ > 0 ? static_cast<int>(cur_ * 100 / total_) : 100;
    std::string counts = fmt::format(" ({}/{}, {}/s)", ByteCountDecimal(cur_), ByteCountDecimal(total_),
                                     ByteCountDecimal(rate));
    std::string head = fmt::format("{} {:3}% |", desc_, pct);
    // The first 1 keeps the last column free, the second is the closing "|". On 80 columns a
    // 10-byte head and 30 bytes of counts leave 79 - 41 = 38 cells; at half the total, 19 are
    // filled.
    int width = terminalWidth() - 1 - static_cast<int>(head.size() + counts.size() + 1);
    if (width < 10) width = 10;
    int filled = total_ > 0 ? static_cast<int>(static_cast<int64_t>(width) * cur_ / total_) : width;
    std::string bar;
    for (int i = 0; i < width; ++i) bar += i < filled ? "█" : " ";
    writeErr("\r" + head + bar + "|" + counts);
  }

  std::string desc_;
  int64_t total_;
  int64_t cur_ = 0;
  Clock::time_point start_, last_{};
  bool done_ = false;
};

class Spin final : public Progress {
 public:
  explicit Spin(std::string desc) : desc_(std::move(desc)) {
    static constexpr const char* frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    // The first frame is drawn here so that even a quick job shows what it was doing.
    writeErr(fmt::format("\r{} {}", frames[0], desc_));
    // Started after the first frame is written, so the two never write at once. ticker_ is the
    // last member, declared after the mutex and condition variable its thread uses.
    ticker_ = std::jthread([this](std::stop_token st) {
      std::unique_lock lock(mu_);
      for (size_t i = 1;; ++i) {
        // The predicate is always false, so a spurious wake-up does not advance the frame; a stop
        // request ends the wait at once.
        cv_.wait_for(lock, st, std::chrono::milliseconds(100), [] { return false; });
        if (st.stop_requested()) break;
        writeErr(fmt::format("\r{} {}", frames[i % 10], desc_));
      }
    });
  }
  ~Spin() override { Stop(); }

  void Add(int64_t) override {}
  void Finish() override { Stop(); }
  void Stop() override {
    if (!ticker_.joinable()) return;
    ticker_.request_stop();
    // Joining before the clear keeps a late frame from landing on the emptied line.
    ticker_.join();
    clearLine();
  }

 private:
  std::string desc_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread ticker_;
};

}  // namespace

std::unique_ptr<Progress> Progress::Bar(std::string description, int64_t total) {
  return std::make_unique<ByteBar>(std::move(description), total);
}

std::unique_ptr<Progress> Progress::Spinner(std::string description) {
  return std::make_unique<Spin>(std::move(description));
}

// After a draw at 0 ms, notes at 40 and 80 ms are held, the second replacing the first; one at 120
// ms is drawn and drops the held text.
void PacedLine::Note(std::string text) {
  const auto now = std::chrono::steady_clock::now();
  if (now - drawn_ >= std::chrono::milliseconds(100)) {
    drawn_ = now;
    hasPending_ = false;
    draw_(text);
    return;
  }
  pending_ = std::move(text);
  hasPending_ = true;
}

void PacedLine::Flush() {
  if (!hasPending_) return;
  // Cleared before drawing, so a draw_ that calls Flush again finds nothing pending.
  hasPending_ = false;
  drawn_ = std::chrono::steady_clock::now();
  draw_(pending_);
}

std::string ProgressName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() > 20) return std::string(name.substr(0, 20)) + "...";
  return std::string(name);
}

}  // namespace zorv::utils
