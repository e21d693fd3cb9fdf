// The primitives the Magic Wormhole layers share: SHA-256, HKDF-SHA256 without salt, lowercase
// hexadecimal, and NaCl secretbox (XSalsa20-Poly1305).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::wormhole::magic {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kBoxOverhead = 16;
inline constexpr std::string_view kDecryptFailed = "decrypt message failed";
// The peer's first sealed message did not open: the two sides typed different codes.
inline constexpr std::string_view kWrongCode =
    "the code does not match the other side's (most likely it was typed wrong); check the code on both sides and "
    "try again";

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Bytes Sha256(std::span<const uint8_t> data);
// HKDF with SHA-256, no salt: extract and expand to `length` bytes.
Bytes Hkdf(std::span<const uint8_t> key, std::span<const uint8_t> info, size_t length);

std::string ToHex(std::span<const uint8_t> data);
// Either case is accepted; an odd length or a non-hex character is refused.
Result<Bytes> FromHex(std::string_view hex);

// The box of `plain` under key and nonce (plain.size() + 16 bytes).
Bytes SecretboxSeal(std::span<const uint8_t> plain, std::span<const uint8_t> nonce, std::span<const uint8_t> key);
// Appends the box to out, so a record can be built in one buffer.
void SecretboxSealInto(Bytes& out, std::span<const uint8_t> plain, std::span<const uint8_t> nonce,
                       std::span<const uint8_t> key);
// "decrypt message failed" for a box that is too short or does not open.
Result<Bytes> SecretboxOpen(std::span<const uint8_t> box, std::span<const uint8_t> nonce, std::span<const uint8_t> key);

}  // namespace zorv::wormhole::magic
