#include "compress/coding_choice.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace zorv::compress {

void CodingChoice::Coded(size_t n, Clock::duration took) {
  const double s = std::chrono::duration<double>(took).count();
  if (n == 0 || s <= 0) return;
  const double speed = static_cast<double>(n) / s;
  std::lock_guard lock(mu_);
  // A chunk whose thread was preempted halfway looks slow; the average keeps one from deciding.
  // The first ones are averaged alike, then later ones count less and less.
  const double weight = timedChunks_ < 8 ? 1.0 / (timedChunks_ + 1) : 0.125;
  codingSpeed_ += weight * (speed - codingSpeed_);
  ++timedChunks_;
}

void CodingChoice::Sent(size_t n, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    codeUntil_ = now + kWindow;
  }
  windowBytes_ += n;
  ++windowChunks_;
  const bool coding = coding_.load(std::memory_order_relaxed);
  if (coding) {
    // Until coding has been timed there is nothing to weigh a stored window against.
    if (now < codeUntil_ || timedChunks_ < kTimedChunks) return;
    coding_ = false;
    LOG_DEBUG("chunks stored to time the link (coding {:.0f} MB/s)", codingSpeed_ / 1e6);
  } else {
    const auto elapsed = now - windowStart_;
    if (elapsed < kWindow || windowChunks_ < kWindowChunks) return;
    storedRate_ = static_cast<double>(windowBytes_) / std::chrono::duration<double>(elapsed).count();
    if (storedRate_ < kPays * codingSpeed_) {
      LOG_DEBUG("chunks coded: stored they leave at {:.0f} MB/s, coding runs at {:.0f} MB/s", storedRate_ / 1e6,
                codingSpeed_ / 1e6);
      coding_ = true;
      codeUntil_ = now + codingFor_;
      codingFor_ = std::min<Clock::duration>(codingFor_ * 2, kLongestCoding);
    } else {
      if (codingFor_ != kFirstCoding)
        LOG_DEBUG("chunks stored: they leave at {:.0f} MB/s, coding runs at {:.0f} MB/s", storedRate_ / 1e6,
                  codingSpeed_ / 1e6);
      codingFor_ = kFirstCoding;
    }
  }
  windowStart_ = now;
  windowBytes_ = 0;
  windowChunks_ = 0;
}

void CodingChoice::Restart(Clock::time_point now) {
  std::lock_guard lock(mu_);
  windowStart_ = now;
  windowBytes_ = 0;
  windowChunks_ = 0;
}

double CodingChoice::StoredRate() const {
  std::lock_guard lock(mu_);
  return storedRate_;
}

double CodingChoice::CodingSpeed() const {
  std::lock_guard lock(mu_);
  return codingSpeed_;
}

}  // namespace zorv::compress
