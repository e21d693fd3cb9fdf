// The sender's upload limit: the option text ("500k", "2M", "100") and a token bucket that paces
// chunk reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv {

// Bytes per second named by an upload limit, or nullopt for "no limit" (a text of at most one
// character). "Could not parse given Upload Limit" for text that is no number; a limit of zero
// bytes per second would stall every send, so it is refused as well.
Result<std::optional<int64_t>> ParseUploadLimit(std::string_view text);

// A rate as the log shows it: shortest digits, exponent form for very large or small values.
std::string FormatRate(double v);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // One byte per interval (1e9 / rate ns); burst and the initial tokens are max(rate, 65536).
  explicit RateLimiter(int64_t bytesPerSecond);

  // Takes n tokens now (the bucket may go into debt) and tells how long to wait before using them.
  Clock::duration Reserve(int64_t n);

  int64_t Burst() const { return burst_; }
  // Bytes per second, as the interval gives it back.
  double Limit() const;
  std::chrono::nanoseconds Interval() const { return interval_; }

 private:
  std::mutex mu_;
  std::chrono::nanoseconds interval_;
  int64_t burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace zorv
