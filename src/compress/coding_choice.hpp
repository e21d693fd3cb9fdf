// Whether a session's data chunks are Huffman-coded or sent as stored blocks. Coding a chunk saves
// about a quarter of a text chunk's bytes but costs the sender its coding and the receiver its
// decoding, a byte at a time on each side: it pays only where the link is slower than the two of
// them. So the sender measures both: how fast its own coding runs, and how fast stored chunks
// leave; chunks are coded while that rate is below what coding and decoding keep up with. Both
// streams are raw DEFLATE, so the receiver is the same either way.
//
// The first kWindow of a session is coded: a short transfer is over before any rate means
// something (the socket buffers along the path take its first megabytes at memory speed), and on
// a slow link it is coded as it always was.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace zorv::compress {

class CodingChoice {
 public:
  using Clock = std::chrono::steady_clock;

  // The first coded stretch lasts this long; a stored window too (and at least kWindowChunks
  // chunks) before its rate counts.
  static constexpr Clock::duration kWindow = std::chrono::milliseconds(20);
  static constexpr size_t kWindowChunks = 4;
  // After a stored window chose coding, it is checked again after this long, doubled each time
  // the check confirms it up to kLongestCoding: a slow link loses little to the checks.
  static constexpr Clock::duration kFirstCoding = std::chrono::milliseconds(250);
  static constexpr Clock::duration kLongestCoding = std::chrono::seconds(4);
  // Decoding literals runs at about two thirds of coding's speed (measured with libdeflate on
  // base64 text), so one thread on each side codes and decodes at about 0.4 of the coding speed.
  static constexpr double kPays = 0.4;
  // Coded chunks timed before the speed counts (the first one runs with cold caches).
  static constexpr int kTimedChunks = 4;

  explicit CodingChoice(Clock::time_point now = Clock::now()) { Restart(now); }

  // Whether the next chunk goes Huffman-coded (when its bytes are worth coding at all).
  bool Code() const { return coding_.load(std::memory_order_relaxed); }

  // A chunk of n bytes that was coded in `took`.
  void Coded(size_t n, Clock::duration took);

  // A chunk of n bytes handed to its connection at `now`, in either form.
  void Sent(size_t n, Clock::time_point now);

  // Sending pauses (between files, while the receiver prepares the next): the window starts
  // again, so that the wait is not taken for a slow link.
  void Restart(Clock::time_point now);

  // Bytes per second of the last stored window and of coding (0 while unknown); for logs and tests.
  double StoredRate() const;
  double CodingSpeed() const;

 private:
  mutable std::mutex mu_;
  std::atomic<bool> coding_{true};
  Clock::time_point windowStart_{};
  size_t windowBytes_ = 0;
  size_t windowChunks_ = 0;
  bool started_ = false;
  Clock::time_point codeUntil_{};  // a coded phase ends with a stored window from here
  Clock::duration codingFor_ = kFirstCoding;
  int timedChunks_ = 0;
  double codingSpeed_ = 0;  // bytes per second of one thread, a running average
  double storedRate_ = 0;
};

}  // namespace zorv::compress
