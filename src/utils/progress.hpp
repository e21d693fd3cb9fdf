// A one-line progress display on standard error for long local work (hashing): a byte bar with
// a known total, or an open-ended spinner. Both clear their line when finished.
#pragma once

#include <cstdint>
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

// The file name a progress line shows: the part after the last '/', cut to 20 bytes + "...".
std::string ProgressName(std::string_view path);

}  // namespace zorv::utils
