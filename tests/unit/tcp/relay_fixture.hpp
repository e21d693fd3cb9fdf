// A relay on a loopback port of its own, run on a thread for the length of a test, and a capture
// of the log lines it writes.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/log.hpp"
#include "comm/comm.hpp"
#include "tcp/client.hpp"
#include "tcp/server.hpp"

namespace zorv::tcp::testing {

// Generous: only a broken relay ever waits this long.
inline constexpr auto kPatience = std::chrono::seconds(30);

class LogCapture {
 public:
  LogCapture() {
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::SetOutput(nullptr); }

  bool Has(std::string_view needle) {
    std::lock_guard lock(mu_);
    return find(needle);
  }
  // Waits until a line holding needle has been logged.
  bool WaitFor(std::string_view needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return find(needle); });
  }

 private:
  bool find(std::string_view needle) const {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Shorter bounds than production where a test waits for them; the handshake bound stays long
// enough for a slow sanitizer build.
inline Timings FastTimings() {
  Timings t;
  t.keepAlive = std::chrono::milliseconds(50);
  t.unauthorizedWait = std::chrono::milliseconds(300);
  t.handshake = std::chrono::seconds(20);
  t.selfCheck = std::chrono::seconds(5);
  return t;
}

class TestRelay {
 public:
  explicit TestRelay(std::string password, std::string banner = {}, Timings timings = FastTimings(),
                     std::string host = "127.0.0.1", std::vector<Option> extra = {})
      : ctx_(Context::WithCancel(Context::Background())) {
    std::promise<std::string> listening;
    auto address = listening.get_future();
    thread_ = std::jthread([this, password, banner, timings, host, extra, &listening] {
      bool announced = false;
      std::vector<Option> options = {WithBanner(banner), WithLogLevel("debug"), WithCtx(ctx_), WithTimings(timings),
                                     WithListening([&](const std::string& a) {
                                       announced = true;
                                       listening.set_value(a);
                                     })};
      options.insert(options.end(), extra.begin(), extra.end());
      result_ = RunWithOptionsAsync(host, "0", password, options);
      if (!announced) listening.set_value("");
    });
    address_ = address.get();
  }
  ~TestRelay() { Stop(); }

  // Stops the relay and gives its result.
  Result<> Stop() {
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  const std::string& Address() const { return address_; }

 private:
  Ctx ctx_;
  std::jthread thread_;
  std::string address_;
  Result<> result_;
};

// The next frame that is not a keep-alive.
inline Result<std::vector<uint8_t>> ReadData(const comm::CommPtr& c) {
  for (;;) {
    auto f = TRY(c->Read());
    if (f.size() == 1 && f[0] == 0x01) continue;
    return f;
  }
}

inline std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Checks that a and b reach each other in both directions.
inline void ExpectPiped(const comm::CommPtr& a, const comm::CommPtr& b) {
  ASSERT_TRUE(a->Send("from the first"));
  auto got = ReadData(b);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Text(*got), "from the first");
  ASSERT_TRUE(b->Send("from the second"));
  got = ReadData(a);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Text(*got), "from the second");
}

}  // namespace zorv::tcp::testing
