/*
 * Turns an upload-limit text into bytes per second and paces a sender with a token bucket. Reserve
 * refills the bucket by the time since the previous call, takes the tokens and returns a wait; it
 * does not sleep, so the caller must. The mutex guards the token count and its timestamp, while
 * interval and burst stay as constructed.
 */
#include "zorv/throttle.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace zorv {
namespace {

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  // from_chars accepts a minus sign but no plus, so a leading plus is skipped here. A lone "+" is
  // refused below, as is any text with characters left over.
  size_t start = (s[0] == '+') ? 1 : 0;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || start == s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::optional<int64_t>> ParseUploadLimit(std::string_view text) {
  if (text.size() <= 1) return std::optional<int64_t>{};
  int shift = -1;
  switch (text.back()) {
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
  }
  // The number before the unit letter must parse even when there is no unit letter: "+5" and
  // "-5" are refused like "x5".
  std::optional<int64_t> v = parseInt(text.substr(0, text.size() - 1));
  if (v && shift < 0) v = parseInt(text);
  if (!v) return Fail("Could not parse given Upload Limit");
  // "500k" gives 500 << 10 = 512000; "100" has no unit, so shift is still -1 and the number is
  // used as it is.
  int64_t rate = shift >= 0 ? static_cast<int64_t>(static_cast<uint64_t>(*v) << shift) : *v;
  if (rate == 0) return Fail("upload limit must be more than 0 bytes per second");
  return std::optional<int64_t>{rate};
}

RateLimiter::RateLimiter(int64_t bytesPerSecond)
    : interval_(std::chrono::nanoseconds(1'000'000'000 / std::max<int64_t>(bytesPerSecond, 1))),
      burst_(std::max<int64_t>(bytesPerSecond, 65536)),
      tokens_(static_cast<double>(burst_)),
      last_(Clock::now()) {}

RateLimiter::Clock::duration RateLimiter::Reserve(int64_t n) {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  double perNs = 1.0 / static_cast<double>(interval_.count());
  tokens_ = std::min<double>(static_cast<double>(burst_),
                             tokens_ + static_cast<double>((now - last_).count()) * perNs);
  last_ = now;
  tokens_ -= static_cast<double>(n);
  // The debt stays in the bucket, so later calls wait longer. At 1000 bytes per second, taking
  // 66536 from a full bucket of 65536 leaves -1000, which is a wait of 1 s.
  if (tokens_ >= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / perNs)));
}

}  // namespace zorv

namespace zorv {

double RateLimiter::Limit() const { return 1e9 / static_cast<double>(interval_.count()); }

std::string FormatRate(double v) {
  // Shortest round-trip digits, in exponent form for exponents below -4 or from 6 on.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  // 512000 has exponent 5 and is printed as "512000"; 1500000 has exponent 6 and stays "1.5e+06".
  int exp = e == std::string::npos ? 0 : std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace zorv
