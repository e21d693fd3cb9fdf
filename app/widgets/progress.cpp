/*
 * Copies files on a small shared thread pool and turns byte counts into progress that is throttled
 * before it reaches the GUI. A copy gets a ProgressWriter tied to its row; the job checks it for
 * cancel, counts bytes on it, then restores the row and calls done. The progress wrappers serve
 * callers that count bytes themselves: they drop updates that follow too closely and post the rest
 * to the GUI thread. The formatters at the end turn the same numbers into the text of a bar.
 */
#include "widgets/progress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <numeric>
#include <utility>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "widgets/copy_range.hpp"
#include "widgets/progress_rows.hpp"
#include "base/log.hpp"
#include "base/fd.hpp"
#include "base/system.hpp"
#include "files/files.hpp"
#include "files/storage.hpp"

namespace zorv::app {
namespace {

SteadyClock::time_point nowOf(const ClockFn& now) { return now ? now() : SteadyClock::now(); }

// Copies run here rather than on a thread each: a folder of many thousand files would otherwise
// hold as many threads and open files at once. Jobs are drained, never dropped, so done always runs.
// Owned by the App, whose ordered clean-up joins the threads (join); a copy after that starts them
// again.
class CopyPool {
 public:
  CopyPool() = default;
  ~CopyPool() { join(); }
  // Queues a job and starts the threads if there are none, which is the case at first use and
  // after join. The new threads block on mu_ until this scope releases it.
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      if (threads_.empty()) {
        // hardware_concurrency may return 0 when the count is unknown, which becomes 1 here; 2
        // stays 2 and 16 becomes 4.
        size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
        for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
      }
    }
    cv_.notify_one();
  }
  // An empty queue is not enough, because a job leaves the queue before it runs; running_ covers
  // that time. Called from a job it would never return, since that job itself counts as running.
  void wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
  }
  // Runs every queued job, then ends the threads. Not from a copy job.
  void join() {
    std::unique_lock lock(mu_);
    stop_ = true;
    // A job may queue another copy meanwhile, which starts threads anew: those are joined too.
    while (!threads_.empty()) {
      // The threads are moved out and the lock is released because clearing the vector joins them,
      // and each needs mu_ to finish. With threads_ empty, a submit during the join starts new
      // threads, which the next pass of the loop collects.
      std::vector<std::jthread> threads = std::exchange(threads_, {});
      lock.unlock();
      cv_.notify_all();
      threads.clear();
      lock.lock();
    }
    // Left set, it would make threads started later end as soon as the queue ran empty, while
    // threads_ still listed them, so submit would start no others.
    stop_ = false;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      // Tests the queue and not stop_: a thread leaves only when nothing is queued, which is how
      // join runs every job first.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      // Jobs run without the lock, so they can submit more work and other threads can take jobs
      // meanwhile.
      lock.unlock();
      job();
      lock.lock();
      --running_;
      if (jobs_.empty() && running_ == 0) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

CopyPool& copyPool() { return zorvApp().part<CopyPool>(); }

// Writes to a descriptor it does not own: it never closes it, and the descriptor must stay open as
// long as the sink is used.
class FdSink : public ByteSink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> Write(std::span<const char> data) override {
    size_t done = 0;
    // write may take only part of the data, so the loop goes on from where it stopped; success
    // means all of it was written.
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 for remaining data is reported as a full disk, since trying again
      // could loop forever.
      if (n <= 0) return std::unexpected(SysError("write", name_, n < 0 ? errno : ENOSPC));
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
  std::string name_;
};

class FileURIWriter : public URIWriter {
 public:
  // uri_ must be declared before sink_: the parameter has been moved from by then, and the sink's
  // name is read from uri_. fd_ owns the descriptor, while sink_ only keeps its number.
  FileURIWriter(QUrl uri, int fd) : uri_(std::move(uri)), fd_(fd), sink_(fd, uri_.path().toStdString()) {}
  // A destructor cannot return an error, so it is logged; a caller that needs the result calls
  // Close itself.
  ~FileURIWriter() override {
    if (auto r = Close(); !r) LOG_ERROR("{}", r.error());
  }
  Result<size_t> Write(std::span<const char> data) override {
    // The sink would still use the bare number after a close, when it may already belong to
    // another file.
    if (!fd_.valid()) return Fail(kFileIsNil);
    return sink_.Write(data);
  }
  Result<> Close() override { return sys::Close(fd_, uri_.path().toStdString()); }
  QUrl URI() const override { return uri_; }

 private:
  QUrl uri_;
  Fd fd_;
  FdSink sink_;
};

void closeLogged(Fd& fd, const std::string& name) {
  if (auto r = sys::Close(fd, name); !r) LOG_ERROR("{}", r.error());
}

// The destination gets the source's modification time; its access time stays.
void setCopyTime(int out, const std::string& source, const std::string& destination, const struct timespec& mtime) {
  LOG_DEBUG("fileModTime {}: {}.{:09d} <nil>", source, mtime.tv_sec, mtime.tv_nsec);
  // A time of exactly zero is taken as unknown, and the destination keeps the time of its own
  // writing.
  if (mtime.tv_sec == 0 && mtime.tv_nsec == 0) return;
  struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  int rc = ::futimens(out, times);
  LOG_DEBUG("Chtimes {} {}.{:09d}: {}", destination, mtime.tv_sec, mtime.tv_nsec, rc == 0 ? "<nil>" : std::strerror(errno));
}

std::string twoDigits(std::chrono::nanoseconds t) {
  using namespace std::chrono;
  // Uses the largest unit that fits and cuts the rest: 90 seconds give 01m and 119 minutes give
  // 01h. Below a minute the seconds are rounded and are at least 1, so 0.2 seconds give 01s.
  if (auto h = duration_cast<hours>(t).count(); h >= 1) return fmt::format("{:02d}h", h);
  if (auto m = duration_cast<minutes>(t).count(); m >= 1) return fmt::format("{:02d}m", m);
  auto s = std::max<int64_t>(1, std::llround(duration<double>(t).count()));
  return fmt::format("{:02d}s", s);
}

// r in steps of 1000 with units for 0 to 6 steps.
std::string sizeText(double r, const char* const units[7]) {
  if (r < 0) r = 0;
  int step = 0;
  while (r >= 1000 && step < 6) {
    r /= 1000;
    ++step;
  }
  // Cut, not rounded: 999999 becomes 999.999 after one step and shows as 999 with the second unit,
  // while 1234567 takes two steps and shows as 001 with the third.
  return fmt::format("{:03d}{}", static_cast<int64_t>(r), units[step]);
}

// The caller holds d.mu. Speed is the plain mean of the recent samples or, before there are any,
// the average since the start. With 200 of 1000 bytes done at a mean of 100 bytes per second, left
// is 8 seconds.
LongProgressState stateLocked(LongProgressWrapper::Data& d, SteadyClock::time_point now) {
  LongProgressState s;
  s.current = static_cast<int64_t>(d.lastValue);
  s.total = static_cast<int64_t>(d.max);
  if (d.max > 0 && d.lastValue > 0) s.percent = d.lastValue / d.max * 100;
  // Before the first positive value there is no start time, so speed, elapsed and left keep their
  // defaults.
  if (!d.startTime) return s;
  s.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *d.startTime);
  double elapsedSec = std::chrono::duration<double>(s.elapsed).count();
  if (!d.speedHistory.empty()) {
    s.speed = std::accumulate(d.speedHistory.begin(), d.speedHistory.end(), 0.0) / static_cast<double>(d.speedHistory.size());
  } else if (d.lastValue > 0 && elapsedSec > 0) {
    s.speed = d.lastValue / elapsedSec;
  }
  if (s.speed > 0 && d.lastValue < d.max) {
    s.left = std::chrono::seconds(std::max<int64_t>(0, static_cast<int64_t>((d.max - d.lastValue) / s.speed)));
  }
  s.kbps = s.speed / 1000;
  s.mbps = s.speed / 1000000;
  return s;
}

}  // namespace

Result<std::unique_ptr<URIWriter>> fileWriter(const QUrl& uri) {
  if (uri.isEmpty()) return Fail(kURIIsNil);
  if (!isFileURI(uri)) return Fail(kURINotFile);
  std::string path = uri.path().toStdString();
  // An existing file is emptied right here, before the first write, so the caller must already
  // have ruled out that it is the file to be copied.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  return std::unique_ptr<URIWriter>(std::make_unique<FileURIWriter>(uri, fd));
}

// Asked before each chunk, which is how a cancel stops a running copy. When both apply, the
// shutdown is the error reported.
Result<> ProgressWriter::ready() const {
  if (ctx_ && ctx_->Done()) return Fail("application shutdown");
  if (canceled()) return Fail("write canceled");
  return Ok();
}

void ProgressWriter::count(size_t n) {
  // Without a listener or a known size nothing is counted at all, so Value then stays as it was.
  if (!OnProgress || Max <= 0) return;
  int64_t value = Value.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  if (static_cast<double>(value) <= lastValue_) return;
  // A source that grows while it is copied can pass Max; the listener never sees more than Max.
  double v = static_cast<double>(std::min(value, Max));
  lastValue_ = v;
  auto now = nowOf(now_);
  // The first value is passed on at once, later ones only when kBarInterval has gone by. The last
  // value may be held back here, which is why restore hands the full count to the view.
  if (!lastCall_ || now - *lastCall_ >= kBarInterval) {
    OnProgress(v);
    lastCall_ = now;
  }
}

Result<size_t> ProgressWriter::Write(std::span<const char> data) {
  TRY(ready());
  if (!Writer) return Fail("writer is nil");
  // A failed write returns here and counts nothing, even if the sink had already written part of
  // the data.
  size_t n = TRY(Writer->Write(data));
  count(n);
  return n;
}

struct ProgressWriterAccess {
  static void init(ProgressWriter& w, Ctx ctx, ClockFn now) {
    w.ctx_ = std::move(ctx);
    w.now_ = std::move(now);
  }
};

// The destination is borrowed and must outlive the writes; it may be null at first if Writer is
// set before the first Write. The result pairs the writer with restore, which is to be called once
// the copy has ended, with true for a whole copy.
ProgressCopy NewProgressWriter(ByteSink* destination, int64_t size, Row row, ProgressOptions opts) {
  auto w = std::make_shared<ProgressWriter>();
  w->Writer = destination;
  w->Max = size;
  ProgressWriterAccess::init(*w, opts.ctx ? opts.ctx : appCtx(), std::move(opts.now));
  // A copy without a row shows nothing: no work for the GUI thread at all.
  std::weak_ptr<ProgressWriter> weak = w;
  // The cancel callback holds the writer weakly: OnProgress below makes the writer hold the view,
  // and a strong pointer back would keep both alive for good.
  auto view = RowCopyView::start(row, size, [weak] {
    if (auto p = weak.lock()) p->cancel();
  });
  if (!view) return {w, [](bool) {}};
  w->OnProgress = [view](double v) { view->value(v); };
  return {w, [view, w](bool whole) { view->end(w->Value.load(), whole); }};
}

// Works on the bar directly and not through runOnMain, so it belongs on the GUI thread. Without a
// value the bar shows full.
void setSizes(ProgressBar* bar, double size, std::optional<double> value) {
  if (!bar) return;
  double max = size > 0 ? size : 0.1;
  bar->setMax(max);
  bar->setValue(value.value_or(max));
  bar->refresh();
}

// done runs on the calling thread when the first stat fails and otherwise on a pool thread, so it
// must post any GUI work itself.
void CopyFileProgress(const std::string& source, const std::string& destination, Row row, DoneFn done,
                      ProgressOptions opts) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    done(SysError("stat", source, errno));
    return;
  }
  // The row turns busy now, not when a pool thread takes the copy: until then it must not
  // count as ready for a send.
  auto pc = NewProgressWriter(nullptr, static_cast<int64_t>(st.st_size), row, std::move(opts));
  copyPool().submit([source, destination, pc, done = std::move(done)] {
    // Every way out of the job goes through here, so the row never stays busy after a failure. The
    // row is restored before done runs.
    auto finish = [&](std::optional<Error> err) {
      pc.restore(!err);
      done(std::move(err));
    };
    auto opened = sys::Open(source, O_RDONLY | O_CLOEXEC);
    if (!opened) return finish(opened.error());
    Fd in = std::move(*opened);
    // Not truncated at open: a destination that is the source (a link to it) would lose it.
    auto made = sys::Open(destination, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (!made) {
      closeLogged(in, source);
      return finish(made.error());
    }
    Fd out = std::move(*made);
    // Both files are identified through their open descriptors before anything is cut, so a path
    // that changes meanwhile cannot mislead the check.
    struct stat a {}, b {};
    std::optional<Error> err;
    if (::fstat(in.get(), &a) != 0 || ::fstat(out.get(), &b) != 0) {
      err = SysError("stat", destination, errno);
    } else if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      err = Error(fmt::format("copy {} {}: source and destination are the same file", source, destination));
    } else if (b.st_size > 0 && ::ftruncate(out.get(), 0) != 0) {
      err = SysError("truncate", destination, errno);
    } else {
      FdSink sink(out.get(), destination);
      // Only the copy through memory uses the sink; the copy inside the kernel writes to the
      // descriptor itself and just counts on the writer. Both move the same file offsets, so the
      // one can take over from the other.
      pc.writer->Writer = &sink;
      if (auto r = copyFileData(in.get(), out.get(), source, destination, *pc.writer); !r) err = r.error();
      // The sink ends with this block while the writer lives on in pc, so the pointer must not
      // stay.
      pc.writer->Writer = nullptr;
      // The time after the copy, as a status query of the path would give it, without the path.
      if (!err && ::fstat(in.get(), &a) == 0) setCopyTime(out.get(), source, destination, a.st_mtim);
    }
    // Both files are closed before done runs, so done may open, move or delete them.
    closeLogged(in, source);
    closeLogged(out, destination);
    finish(std::move(err));
  });
}

// Takes over the destination and closes it on every path. Unlike CopyFileProgress it opens the
// source on the calling thread, so a missing source is reported before anything is queued.
void copyToUWCProgress(std::unique_ptr<URIWriter> destination, const std::string& source, Row row, DoneFn done,
                       ProgressOptions opts) {
  if (!destination) {
    done(Error("destination is nil (dialog closed)"));
    return;
  }
  auto opened = sys::Open(source, O_RDONLY | O_CLOEXEC);
  if (!opened) {
    Error e(fmt::format("failed to open source file: {}", opened.error().text()));
    // The copy never started: the open's error is the one to tell.
    if (auto r = destination->Close(); !r) LOG_ERROR("{}", r.error());
    done(e);
    return;
  }
  // Shared by the copy task, which must stay copyable.
  auto in = std::make_shared<Fd>(std::move(*opened));
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) {
    Error e = SysError("stat", source, errno);
    if (auto r = destination->Close(); !r) LOG_ERROR("{}", r.error());
    done(e);
    return;
  }
  auto pc = NewProgressWriter(destination.get(), static_cast<int64_t>(st.st_size), row, std::move(opts));
  // The writer already holds the bare pointer; moving ownership does not move the object, and the
  // job's copy of dest keeps it alive until the copy is over.
  std::shared_ptr<URIWriter> dest(std::move(destination));
  copyPool().submit([in, source, dest, pc, done = std::move(done)] {
    std::optional<Error> err;
    if (auto r = pumpToWriter(in->get(), source, *pc.writer); !r) err = r.error();
    closeLogged(*in, source);
    if (!err) {
      // An unknown or zero time leaves the destination's own, and the copy still counts as whole.
      auto mt = fileModTime(source);
      if (!mt.err && mt.time.time_since_epoch().count() != 0) {
        LOG_DEBUG("copyToUWCProgress setModTime {} {}", dest->URI().toString().toStdString(), mt.time.time_since_epoch().count());
        setModTime(dest->URI(), mt.time);
      }
    }
    if (auto r = dest->Close(); !r) LOG_ERROR("close {}: {}", dest->URI().toString().toStdString(), r.error());
    pc.restore(!err);
    done(std::move(err));
  });
}

// done runs inside the job, so it has returned for all those copies too. For the same reason done
// must not call this: it would wait for itself.
void waitCopies() { copyPool().wait(); }

std::shared_ptr<LongProgressWrapper> NewLongProgressWrapper(ProgressBar* bar, ClockFn now) {
  auto w = std::make_shared<LongProgressWrapper>();
  w->Bar = bar;
  w->data_->now = std::move(now);
  if (bar) {
    QPointer<ProgressBar> b = bar;
    std::shared_ptr<LongProgressWrapper::Data> data = w->data_;
    runOnMain([b, data] {
      if (!b) return;
      b->setValue(0);
      b->refresh();
      // The formatter holds the shared data and not the wrapper, so the bar can still draw its
      // text after the wrapper is gone.
      b->setFormatter([data](const ProgressBar& pb) {
        return QString::fromStdString(longFormatter(*data, pb.min(), pb.max(), pb.value()));
      });
    });
  }
  return w;
}

void LongProgressWrapper::SetMax(int64_t max) {
  if (Bar.isNull()) return;
  QPointer<app::ProgressBar> b = Bar;
  auto m = static_cast<double>(max);
  std::lock_guard lock(data_->mu);
  // Posted before the comparison below, so a hidden bar appears even when the maximum is
  // unchanged.
  runOnMain([b] {
    if (b) b->show();
  });
  if (data_->max == m) return;
  data_->max = m;
  runOnMain([b, m] {
    if (!b) return;
    b->setMax(m);
    b->refresh();
  });
  // A maximum below the last value means a new, smaller transfer: after 500 bytes, a maximum of
  // 200 sets the mark -1. The next SetValue then takes no speed sample and is not throttled.
  if (m < data_->lastValue) data_->lastValue = -1;
}

void LongProgressWrapper::SetValue(int64_t value) {
  if (Bar.isNull()) return;
  auto v = static_cast<double>(value);
  std::lock_guard lock(data_->mu);
  auto& d = *data_;
  auto now = nowOf(d.now);
  if (!d.startTime && v > 0) d.startTime = now;
  // A sample needs an earlier update and real growth; a value that falls or follows a restart
  // would give a false speed.
  if (d.lastUpdateTime && v > d.lastValue && d.lastValue != -1) {
    double secs = std::chrono::duration<double>(now - *d.lastUpdateTime).count();
    if (secs > 0) {
      // Bytes per second since the last update: 3000000 more bytes in half a second give 6000000.
      // The oldest sample goes once the history is over its limit.
      d.speedHistory.push_back((v - d.lastValue) / secs);
      if (d.speedHistory.size() > d.maxHistorySize) d.speedHistory.pop_front();
    }
  }
  double previous = d.lastValue;
  d.lastValue = v;
  d.lastUpdateTime = now;
  // The end always reaches the bar: dropped, a whole transfer showed 99.86% for good.
  bool end = d.max > 0 && v >= d.max && previous < d.max;
  // Only the bar skips this value; the state above is already up to date, so State and the speed
  // see every call. Because end needs a previous value below the maximum, repeating the final
  // value is throttled again.
  if (d.lastCall && now - *d.lastCall < kBarInterval && previous != -1 && !end) return;
  d.lastCall = now;
  QPointer<app::ProgressBar> b = Bar;
  runOnMain([b, v] {
    if (!b) return;
    b->setValue(v);
    b->refresh();
  });
}

// Worked out against the present time, so elapsed goes on growing between two calls of SetValue.
LongProgressState LongProgressWrapper::State() {
  std::lock_guard lock(data_->mu);
  return stateLocked(*data_, nowOf(data_->now));
}

ProgressWrapper NewProgressWrapper(ProgressBar* bar, ClockFn now) {
  ProgressWrapper w;
  w.Bar = bar;
  w.now_ = std::move(now);
  if (bar) {
    QPointer<ProgressBar> b = bar;
    runOnMain([b] {
      if (!b) return;
      b->setValue(0);
      b->refresh();
    });
  }
  return w;
}

ProgressWrapper NewRowProgressWrapper(Row row, ClockFn now) {
  ProgressWrapper w;
  w.Target = row;
  w.now_ = std::move(now);
  if (row) {
    // The row may be deleted before this runs on the GUI thread, so it is checked again there.
    runOnMain([row] {
      if (row) row->setValue(0);
    });
  }
  return w;
}

void ProgressWrapper::SetValue(int64_t value) {
  if (Bar.isNull() && Target.isNull()) return;
  auto v = static_cast<double>(value);
  // Values only go up; the mark -1 lets the first one through whatever it is.
  if (!(v > lastValue_ || lastValue_ == -1)) return;
  auto now = nowOf(now_);
  // A dropped value leaves lastValue_ alone: with 100 shown and 150 dropped, 150 given again after
  // the interval still gets through.
  if (lastCall_ && now - *lastCall_ < kBarInterval && lastValue_ != -1) return;
  lastValue_ = v;
  lastCall_ = now;
  QPointer<app::ProgressBar> b = Bar;
  Row r = Target;
  runOnMain([b, r, v] {
    if (b) {
      b->setValue(v);
      b->refresh();
    } else if (r) {
      r->setValue(v);
    }
  });
}

void LabelWrapper::SetText(const std::string& text) {
  // lastText has no lock, so calls on one wrapper must not overlap.
  if (text == lastText) return;
  lastText = text;
  QPointer<QLabel> l = Label;
  runOnMain([l, t = QString::fromStdString(text), settled = settled] {
    // settled is read when the update runs, not when it is queued, so text queued earlier cannot
    // overwrite the label once it is set.
    if (!l || (settled && settled->load())) return;
    l->setText(t);
    l->update();
  });
}

std::string longFormatter(LongProgressWrapper& wrapper) {
  if (!wrapper.Bar) return "";
  return longFormatter(*wrapper.data(), wrapper.Bar->min(), wrapper.Bar->max(), wrapper.Bar->value());
}

std::string longFormatter(LongProgressWrapper::Data& data, double min, double max, double value) {
  static const char* const kUnits[7] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  // Covers the 0.1 maximum that stands for an empty file: there is no size to show.
  if (max < 1 || max == min) return "";
  // A full bar (a whole transfer, left in view) shows what was moved, not a second left.
  if (value >= max) return sizeText(max, kUnits);
  std::string size = sizeText(max - value, kUnits);
  // Taken here for stateLocked, so the caller must not hold it.
  std::lock_guard lock(data.mu);
  LongProgressState s = stateLocked(data, nowOf(data.now));
  // One sample is too little for an estimate, so until there are two only the remaining size is
  // shown.
  if (s.speed < 1 || data.speedHistory.size() < 2) return size;
  // The estimate of now, also when it grows: held at its lowest, a receiver's time left froze at
  // the few seconds its first burst (the sender's buffers) promised.
  auto t = s.left;
  bool mb = s.mbps >= 1;
  // With 5000000 bytes left at 2000000 per second the text is 005MB / 02s 002MB/s: 2.5 seconds are
  // cut to 2. Below 1000000 per second the speed is shown in KB/s.
  return fmt::format("{} / {} {:03d}{}", size, twoDigits(t), static_cast<int64_t>(mb ? s.mbps : s.kbps), mb ? "MB/s" : "KB/s");
}

std::string shortFormatter(const ProgressBar& bar) { return shortFormatter(bar.min(), bar.max(), bar.value()); }

std::string shortFormatter(double min, double max, double value) {
  static const char* const kUnits[7] = {"b", "k", "m", "g", "t", "p", "e"};
  if (max < 1 || max == min) return "\t";
  // Shows what is left, or the whole size once nothing is: with a maximum of 2500000, a value of
  // 1000000 gives 001m and a full bar 002m.
  return sizeText(max > value ? max - value : max, kUnits) + "\t";
}

}  // namespace zorv::app
