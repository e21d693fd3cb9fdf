/*
 * Formats log lines and hands them to a replaceable writer, or to stderr when none is set. With
 * background writing off, a line is delivered at once under the lock; with it on, lines collect in
 * one pending string that a single thread swaps out and delivers in batches. Both paths share one
 * State guarded by its mutex, while the level is atomic so that filtering needs no lock. Flushing,
 * changing the writer and logging an error wait until pending is empty and no batch is being
 * delivered.
 */
#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include <unistd.h>

namespace zorv::log {
namespace {

// An unknown name falls through to Trace, the most talkative level: "warning" logs everything,
// "warn" does not.
Level parseLevel(std::string_view name) {
  if (name == "debug") return Level::Debug;
  if (name == "info") return Level::Info;
  if (name == "warn") return Level::Warn;
  if (name == "error") return Level::Error;
  return Level::Trace;
}

// A slow reader of the output holds loggers back once this much waits.
constexpr size_t kMaxPending = 8 << 20;
// The writer gathers lines for this long (or this many bytes) before it writes: a transfer of many
// small files logs several lines per file, and a wake-up and a write for each line cost the
// transfer threads more than the lines themselves. Error lines and flushes do not wait.
constexpr auto kGather = std::chrono::milliseconds(25);
constexpr size_t kGatherBytes = 256 << 10;

struct State {
  std::mutex mu;
  Writer writer;
  // Background writing: lines wait in pending for the writer thread; busy while it writes.
  bool background = false;
  bool stop = false;
  // A batch being delivered has already left pending, so an empty pending alone does not mean that
  // everything is written.
  bool busy = false;
  int flushers = 0;  // threads waiting for everything to be written
  std::string pending;
  std::condition_variable wake, written;
  std::thread thread;
  std::atomic<int> level{static_cast<int>(Level::Trace)};
  std::string levelName = "trace";
  bool fixed = false;

  State() {
    // The variable is trimmed and lowercased, so " Debug " counts as "debug". A non-empty value
    // sets fixed, and SetLevel then changes nothing; a blank one keeps the defaults.
    if (const char* env = std::getenv("LOGGER")) {
      std::string v(env);
      auto notSpace = [](unsigned char c) { return !std::isspace(c); };
      v.erase(v.begin(), std::find_if(v.begin(), v.end(), notSpace));
      v.erase(std::find_if(v.rbegin(), v.rend(), notSpace).base(), v.end());
      std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!v.empty()) {
        level = static_cast<int>(parseLevel(v));
        levelName = v;
        fixed = true;
      }
    }
  }
};

// Never destroyed: lines logged by other objects' destructors at exit still find it.
State& state() {
  static State* s = new State;
  return *s;
}

void deliver(const Writer& writer, std::string_view text) {
  if (writer) {
    writer(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

// Lets flushLocked and Write recognise a call made from inside the writer, which would otherwise
// wait for the very thread it runs on.
thread_local bool onWriterThread = false;

void writerLoop() {
  onWriterThread = true;
  auto& s = state();
  std::unique_lock lock(s.mu);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stop || !s.pending.empty(); });
    // Reached with nothing pending only on stop, so lines queued before the stop are still written
    // before the thread ends.
    if (s.pending.empty()) break;
    s.wake.wait_for(lock, kGather,
                    [&] { return s.stop || s.flushers > 0 || s.pending.size() >= kGatherBytes; });
    std::string batch;
    batch.swap(s.pending);
    s.busy = true;
    // The writer is copied and called without the lock, so other threads can go on queuing during
    // a slow write and a writer that logs can take the lock itself.
    Writer w = s.writer;
    lock.unlock();
    deliver(w, batch);
    lock.lock();
    s.busy = false;
    s.written.notify_all();
  }
}

// A writer that logs must not wait for itself.
void flushLocked(State& s, std::unique_lock<std::mutex>& lock) {
  if (onWriterThread) return;
  // A non-zero count cuts short the gathering wait in writerLoop, so a flush need not sit out the
  // 25 ms.
  ++s.flushers;
  s.wake.notify_one();
  s.written.wait(lock, [&] { return s.pending.empty() && !s.busy; });
  --s.flushers;
}

// At exit every waiting line is written and later lines go out at once.
void stopBackground() {
  auto& s = state();
  std::thread t;
  {
    std::unique_lock lock(s.mu);
    s.background = false;
    s.stop = true;
    s.wake.notify_all();
    // Moved out under the lock but joined without it, since the thread needs the lock to finish.
    // The emptied member also lets SetBackground start a new thread later.
    t = std::move(s.thread);
  }
  if (t.joinable()) t.join();
  std::lock_guard lock(s.mu);
  // A logger held back at the limit chose the background path before it was switched off, and may
  // add its line after the thread has ended.
  if (!s.pending.empty()) deliver(s.writer, std::exchange(s.pending, {}));
  s.stop = false;
}

const char* prefix(Level level) {
  switch (level) {
    case Level::Trace: return "[trace]\t";
    case Level::Debug: return "[debug]\t";
    case Level::Info: return "[info]\t";
    case Level::Warn: return "[warn]\t";
    case Level::Error: return "[error]\t";
  }
  return "";
}

}  // namespace

void SetLevel(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.fixed) return;
  s.level = static_cast<int>(parseLevel(name));
  s.levelName = std::string(name);
}

std::string GetLevel() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.levelName;
}

bool Enabled(Level level) { return static_cast<int>(level) >= state().level.load(std::memory_order_relaxed); }

void SetOutput(Writer writer) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  // Lines already queued still go to the old writer.
  flushLocked(s, lock);
  s.writer = std::move(writer);
}

void SetBackground(bool on) {
  if (!on) return stopBackground();
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.background) return;
  s.background = true;
  if (!s.thread.joinable()) {
    static std::once_flag atExit;
    // Registered once, however often background writing is switched off and on again.
    std::call_once(atExit, [] { std::atexit(stopBackground); });
    s.thread = std::thread(writerLoop);
  }
}

void Flush() {
  auto& s = state();
  std::unique_lock lock(s.mu);
  flushLocked(s, lock);
}

void WritePendingTo(int fd) {
  auto& s = state();
  // Gives up at once if the lock is taken, leaving the lines queued, and bypasses the writer by
  // writing straight to fd.
  std::unique_lock lock(s.mu, std::try_to_lock);
  if (!lock.owns_lock() || s.pending.empty()) return;
  [[maybe_unused]] ssize_t n = ::write(fd, s.pending.data(), s.pending.size());
  s.pending.clear();
}

void Write(Level level, const char* file, int line, std::string_view message) {
  if (!Enabled(level)) return;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = prefix(level);
  if (level == Level::Trace) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    out += fmt::format("{:02}:{:02}:{:02}.{:06} ", tm.tm_hour, tm.tm_min, tm.tm_sec, us);
  } else if (level == Level::Debug) {
    out += fmt::format("{:02}:{:02}:{:02} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    out += fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  if (level == Level::Trace || level == Level::Debug || level == Level::Error) {
    std::string_view f(file);
    if (auto slash = f.find_last_of('/'); slash != std::string_view::npos) f.remove_prefix(slash + 1);
    out += fmt::format("{}:{}: ", f, line);
  }
  out += message;
  if (out.empty() || out.back() != '\n') out += '\n';
  auto& s = state();
  std::unique_lock lock(s.mu);
  if (!s.background) return deliver(s.writer, out);
  // The writer thread is exempt because it alone empties pending in the background; blocked here,
  // it would never wake.
  if (s.pending.size() > kMaxPending && !onWriterThread)
    s.written.wait(lock, [&] { return s.pending.size() <= kMaxPending; });
  bool first = s.pending.empty(), wasSmall = s.pending.size() < kGatherBytes;
  s.pending += out;
  // Wakes the thread only when it may be idle or when this line crosses the gathering size, say
  // from 255 to 257 KiB. Lines in between need no wake-up, as the timed wait picks them up.
  if (first || (wasSmall && s.pending.size() >= kGatherBytes)) s.wake.notify_one();
  if (level == Level::Error) flushLocked(s, lock);
}

std::string Mask(std::string_view secret) {
  // With one or two characters, showing the first and last would reveal the whole text. "secret"
  // becomes "s***t", which hides the length as well.
  if (secret.size() < 3) return "***";
  return std::string(1, secret.front()) + "***" + std::string(1, secret.back());
}

}  // namespace zorv::log
