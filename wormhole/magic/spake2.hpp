// SPAKE2 in its symmetric mode over edwards25519, byte for byte as Magic Wormhole peers speak it:
// the message is 'S' followed by the 32-byte point x*G + w*S, the password scalar w and the fixed
// point S come from HKDF-SHA256, and the key is SHA-256 over the hashes of password and identity,
// the two points in sorted order and the shared point.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "crypto.hpp"

namespace zorv::wormhole::magic {

class Spake2 {
 public:
  static constexpr size_t kMessageSize = 33;
  static constexpr size_t kEntropySize = 64;

  // Draws the secret scalar from the system's random source.
  static Result<Spake2> Start(std::span<const uint8_t> password, std::span<const uint8_t> identity);
  // The secret scalar is the 64 bytes read big-endian, reduced modulo the group order (for
  // known-answer tests against other implementations).
  static Result<Spake2> StartWithEntropy(std::span<const uint8_t> password, std::span<const uint8_t> identity,
                                         std::span<const uint8_t> entropy);

  Spake2(Spake2&&) noexcept;
  Spake2& operator=(Spake2&&) noexcept;
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  ~Spake2();

  // 'S' followed by the outbound point.
  const std::array<uint8_t, kMessageSize>& Message() const { return message_; }
  // The 32-byte shared key from the peer's message; refuses a message of the wrong size or side,
  // a point outside the prime-order group, and this side's own message reflected back.
  Result<Bytes> Finish(std::span<const uint8_t> inbound) const;

 private:
  Spake2() = default;

  std::array<uint8_t, 32> x_{};   // secret scalar, little-endian
  std::array<uint8_t, 32> wS_{};  // w*S, kept to unblind the peer's point
  Bytes pwHash_, idHash_;
  std::array<uint8_t, kMessageSize> message_{};
};

// The fixed point S of the symmetric mode (exposed for tests).
std::array<uint8_t, 32> Spake2SymmetricElement();

}  // namespace zorv::wormhole::magic
