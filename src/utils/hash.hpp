// File checksums that sender and receiver compare to skip files the receiver already has. Both
// sides must produce the same bytes for the same content and algorithm name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::utils {

// Algorithm names, compared exactly.
inline constexpr std::string_view kHashXXHash = "xxhash";    // 8 bytes: XXH64 seed 0, big-endian
inline constexpr std::string_view kHashIMOHash = "imohash";  // 16 bytes: sampling hash
inline constexpr std::string_view kHashMD5 = "md5";          // 16 bytes
inline constexpr std::string_view kHashHighway = "highway";  // 32 bytes: keyed HighwayHash-256

using HashBytes = std::vector<uint8_t>;

// The checksum of path. A symbolic link is never followed: its checksum is SHA256(target text)
// as 64 hex characters, whatever the algorithm. An unknown name is "unspecified algorithm".
Result<HashBytes> HashFile(const std::string& path, std::string_view algorithm, bool showProgress = false);

// As HashFile, but every read stops with ctx's error once ctx ends (checked before and after each
// read), and an unknown name is "unsupported algorithm: <name>".
Result<HashBytes> HashFileCtx(const Ctx& ctx, const std::string& path, std::string_view algorithm,
                              bool showProgress = false);

// The whole-file digests, reading to the end of the file.
Result<HashBytes> XXHashFile(const std::string& path, bool showProgress = false);
Result<HashBytes> MD5HashFile(const std::string& path, bool showProgress = false);
Result<HashBytes> HighwayHashFile(const std::string& path, bool showProgress = false);
// The sampling hash: the whole file below four samples (or the threshold), else three samples
// (start, middle, end) of hash_constants.hpp's sample size; the file size is folded in.
Result<HashBytes> IMOHashFile(const std::string& path);

// Lower-case hex SHA-256 of text (64 characters).
std::string SHA256(std::string_view text);

}  // namespace zorv::utils
