// The session cipher: a key stretched from a shared secret and a salt, and AES-GCM sealing of byte
// strings as nonce || ciphertext || tag. Stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/error_texts.hpp"

namespace zorv::crypt {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kSaltSize = 8;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr int kIterations = 100;

inline constexpr std::string_view kErrEmptyPassphrase = "need more than that for passphrase";
inline constexpr std::string_view kErrIncorrectPassphrase = "incorrect passphrase";

struct KeyAndSalt {
  Bytes key;   // 32 bytes
  Bytes salt;  // the salt that was used
};

// PBKDF2-HMAC-SHA256, 100 iterations, 32 bytes. No salt (nullopt) draws a fresh 8-byte one; a
// given salt of any length, the empty one included, is used unchanged.
Result<KeyAndSalt> New(std::span<const uint8_t> passphrase,
                       std::optional<std::span<const uint8_t>> salt = std::nullopt);

// AES-GCM with a fresh 12-byte nonce and no additional data. The key selects AES-128/192/256 by
// its length (16/24/32); any other length gives "invalid key size <n>".
Result<Bytes> Encrypt(std::span<const uint8_t> plaintext, std::span<const uint8_t> key);

// Inverse of Encrypt. Under 13 bytes: "incorrect passphrase"; a bad tag or data too short for one:
// "message authentication failed".
Result<Bytes> Decrypt(std::span<const uint8_t> data, std::span<const uint8_t> key);

// As Encrypt and Decrypt, into out (resized to the result), so a caller sealing one chunk after
// another reuses one buffer instead of allocating and zero-filling a new one each time. out must not
// overlap the input. On failure out's content is unspecified.
Result<> EncryptInto(std::span<const uint8_t> plaintext, std::span<const uint8_t> key, Bytes& out);
Result<> DecryptInto(std::span<const uint8_t> data, std::span<const uint8_t> key, Bytes& out);

// The plaintext size of sealed data (0 when too short to hold a nonce and a tag).
inline size_t OpenedSize(size_t sealed) { return sealed < kNonceSize + kTagSize ? 0 : sealed - kNonceSize - kTagSize; }
// As DecryptInto, into the first OpenedSize(data.size()) bytes of out, which must be that large:
// lets a caller choose where in its buffer the plaintext starts.
Result<> DecryptTo(std::span<const uint8_t> data, std::span<const uint8_t> key, std::span<uint8_t> out);

}  // namespace zorv::crypt
