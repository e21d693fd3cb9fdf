// Progress of copies and transfers: a byte sink that counts into a row's bar and can be cancelled
// from the row's own button, two copies built on it, the throttled wrappers of a transfer monitor,
// and the texts that bars show in place of a percentage. Bars change only on the GUI thread; the
// clock is injectable so that throttles are tested without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <QLabel>
#include <QPointer>
#include <QUrl>

#include "base/context.hpp"
#include "base/error.hpp"
#include "widgets/file_row.hpp"

namespace zorv::app {

using SteadyClock = std::chrono::steady_clock;
using ClockFn = std::function<SteadyClock::time_point()>;
inline constexpr auto kBarInterval = std::chrono::milliseconds(200);
inline constexpr size_t kCopyBlock = 32 * 1024;

// A byte sink; a toolkit writer also has a URI and a close.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<size_t> Write(std::span<const char> data) = 0;
};
class URIWriter : public ByteSink {
 public:
  virtual Result<> Close() = 0;
  virtual QUrl URI() const = 0;
};
// The writer of a local file URI: created or truncated with permission 0666.
Result<std::unique_ptr<URIWriter>> fileWriter(const QUrl& uri);

class ProgressWriter : public ByteSink {
 public:
  ByteSink* Writer = nullptr;
  int64_t Max = 0;
  std::atomic<int64_t> Value{0};
  std::function<void(double)> OnProgress;

  Result<size_t> Write(std::span<const char> data) override;
  // Write in two halves, for copies whose bytes never pass through here (in the kernel): ready()
  // is the check before a block ("application shutdown", "write canceled"), count(n) the
  // progress after it.
  Result<> ready() const;
  void count(size_t n);
  // The row button's handler: closes the signal once; later taps change nothing.
  void cancel() { canceled_.store(true); }
  bool canceled() const { return canceled_.load(); }

 private:
  friend struct ProgressWriterAccess;
  Ctx ctx_;
  ClockFn now_;
  std::optional<SteadyClock::time_point> lastCall_;
  double lastValue_ = 0;
  std::atomic<bool> canceled_{false};
};

struct ProgressOptions {
  Ctx ctx;      // the application context when empty
  ClockFn now;  // the steady clock when empty
};
struct ProgressCopy {
  std::shared_ptr<ProgressWriter> writer;
  std::function<void(bool whole)> end;
  // Run exactly once when the copy has ended. A whole copy leaves the bar full at what it wrote;
  // one that failed gives the row back the bar it had (the file it copied is as it was).
  void restore(bool whole = true) const {
    if (end) end(whole);
  }
};
// Turns the row's button into a cancel button and zeroes its bar until restore runs.
ProgressCopy NewProgressWriter(ByteSink* destination, int64_t size, Row row, ProgressOptions opts = {});

// maximum = size (0.1 when size <= 0), value = value or the maximum; refreshed. GUI thread.
void setSizes(ProgressBar* bar, double size, std::optional<double> value = std::nullopt);

using DoneFn = std::function<void(std::optional<Error>)>;
// Start a copy with progress and return at once; done runs exactly once, on a copy thread (or
// at once for a failure found before the copy starts). Copies run on a small pool of threads.
// A destination that is the source itself is refused before anything is truncated.
void CopyFileProgress(const std::string& source, const std::string& destination, Row row, DoneFn done,
                      ProgressOptions opts = {});
void copyToUWCProgress(std::unique_ptr<URIWriter> destination, const std::string& source, Row row, DoneFn done,
                       ProgressOptions opts = {});
// Waits until every copy started so far has ended (tests, benchmarks, shutdown).
void waitCopies();

// The numbers that longFormatter shows.
struct LongProgressState {
  int64_t current = 0, total = 0;
  double percent = 0;
  std::chrono::nanoseconds elapsed{0}, left{0};
  double speed = 0, kbps = 0, mbps = 0;
};

// The overall bar of a transfer, driven by one monitor thread; its formatter runs on the GUI
// thread and reads the same numbers under the wrapper's lock.
class LongProgressWrapper {
 public:
  struct Data {
    std::mutex mu;
    double max = 0;
    std::optional<SteadyClock::time_point> startTime, lastUpdateTime, lastCall;
    double lastValue = -1;
    std::deque<double> speedHistory;
    size_t maxHistorySize = 10;
    ClockFn now;
  };
  QPointer<app::ProgressBar> Bar;

  void SetMax(int64_t max);
  void SetValue(int64_t value);
  LongProgressState State();
  const std::shared_ptr<Data>& data() const { return data_; }

 private:
  friend std::shared_ptr<LongProgressWrapper> NewLongProgressWrapper(app::ProgressBar*, ClockFn);
  std::shared_ptr<Data> data_ = std::make_shared<Data>();
};
std::shared_ptr<LongProgressWrapper> NewLongProgressWrapper(ProgressBar* bar, ClockFn now = {});

class ProgressWrapper {
 public:
  QPointer<app::ProgressBar> Bar;
  // In place of Bar: a row, moved through its own state, so a row nobody has seen makes no
  // objects for it.
  Row Target;
  void SetValue(int64_t value);

 private:
  friend ProgressWrapper NewProgressWrapper(app::ProgressBar*, ClockFn);
  friend ProgressWrapper NewRowProgressWrapper(Row, ClockFn);
  double lastValue_ = -1;
  std::optional<SteadyClock::time_point> lastCall_;
  ClockFn now_;
};
ProgressWrapper NewProgressWrapper(ProgressBar* bar, ClockFn now = {});
ProgressWrapper NewRowProgressWrapper(Row row, ClockFn now = {});

struct LabelWrapper {
  QPointer<QLabel> Label;
  std::string lastText;
  // Set on the GUI thread once a final text (a transfer's result) is on the label: a progress
  // text posted before it but run after it is then dropped instead of replacing the result.
  std::shared_ptr<std::atomic<bool>> settled;
  void SetText(const std::string& text);
};

// "001MB / 01s 002MB/s", or the size alone until the speed is known. GUI thread.
std::string longFormatter(LongProgressWrapper& wrapper);
std::string longFormatter(LongProgressWrapper::Data& data, double min, double max, double value);
// "001m\t": what is left, or the size of a full row.
std::string shortFormatter(const ProgressBar& bar);
std::string shortFormatter(double min, double max, double value);

}  // namespace zorv::app
