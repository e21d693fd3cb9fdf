// Byte counts as the progress and status lines show them.
#pragma once

#include <cstdint>
#include <string>

namespace zorv::utils {

// "1023 B", "1.0 kB", "4.7 GB" (units of 1024).
std::string ByteCountDecimal(int64_t n);

}  // namespace zorv::utils
