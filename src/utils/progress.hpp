// A one-line progress display on standard error for long local work (hashing): a byte bar with
// a known total, or an open-ended spinner. Both clear their line when finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zorv::utils {

class Progress {
 public:
  // A bar over total bytes, counts shown.
  static std::unique_ptr<Progress> Bar(std::string description, int64_t total);
  // A spinner ("⠋⠙⠹…", one frame per 100 ms) without total or counts.
  static std::unique_ptr<Progress> Spinner(std::string description);

  virtual ~Progress() = default;
  virtual void Add(int64_t n) = 0;
  // Completes and clears the line.
  virtual void Finish() = 0;
  // Stops without completing (after an error); also clears the line.
  virtual void Stop() = 0;
};

// A status line rewritten for each item of a long run (one per archived file): drawn at most
// every 100 ms, so that 20,000 small files do not cost 20,000 writes; the last text is drawn by
// Flush, which also comes before any other output in between.
class PacedLine {
 public:
  explicit PacedLine(std::function<void(std::string_view)> draw) : draw_(std::move(draw)) {}
  ~PacedLine() { Flush(); }
  void Note(std::string text);
  void Flush();

 private:
  std::function<void(std::string_view)> draw_;
  std::string pending_;
  bool hasPending_ = false;
  std::chrono::steady_clock::time_point drawn_{};
};

// The file name a progress line shows: the part after the last '/', cut to 20 bytes + "...".
std::string ProgressName(std::string_view path);

}  // namespace zorv::utils
