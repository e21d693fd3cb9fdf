/*
 * Scales a byte count by powers of 1024 and prints one decimal with the unit letter.
 */
#include "utils/bytes.hpp"

#include <fmt/format.h>

namespace zorv::utils {

std::string ByteCountDecimal(int64_t n) {
  constexpr int64_t unit = 1024;
  if (n < unit) return fmt::format("{} B", n);
  int64_t div = unit;
  int exp = 0;
  // 1048576 starts with q 1024, so one turn gives exp 1: "1.0 MB".
  for (int64_t q = n / unit; q >= unit && exp < 5; q /= unit) {
    div *= unit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div), "kMGTPE"[exp]);
}

}  // namespace zorv::utils
