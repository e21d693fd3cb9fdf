// Constants that fix what a file checksum is. Changing any of them breaks skip-on-resume against
// every peer that still uses the old value.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorv::utils {

// The HighwayHash-256 key, 32 bytes as hex. Every peer must use this same key, or "highway"
// checksums never match and resumed transfers send every file again.
inline constexpr std::string_view kHighwayHashKeyHex =
    "cc2c5036e016fea4d9dc0a8057707728ddd97f6707f16391179033b35639d070";

// The sampling hash ("imohash"): three samples of this size for files of at least four samples,
// the whole file below that (and always below the threshold).
inline constexpr int64_t kSampleSize = 2 * 1024 * 1024;
inline constexpr int64_t kSampleThreshold = 128 * 1024;

}  // namespace zorv::utils
