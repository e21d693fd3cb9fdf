// The key exchange of WebWormhole: CPace on ristretto255 with SHA-512, empty party identities, no
// session id and no associated data; both peers are this system. The shared secret is then
// HKDF-SHA256 (no salt, no info) to 32 bytes. The whole construction is in cpace.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace zorv::wormhole::webwormhole::cpace {

using Key = std::array<uint8_t, 32>;
using Scalar = std::array<uint8_t, 32>;

// The joiner's side: Start gives message A; Finish takes message B and gives the session key.
class Initiator {
 public:
  static Result<Initiator> Start(std::span<const uint8_t> password);
  // With a chosen scalar, for known-answer tests.
  static Result<Initiator> StartWith(std::span<const uint8_t> password, const Scalar& y);
  const std::vector<uint8_t>& Message() const { return msgA_; }
  // "bad key" when message B is malformed or gives the neutral element.
  Result<Key> Finish(std::span<const uint8_t> msgB) const;

 private:
  Scalar y_{};
  std::vector<uint8_t> msgA_;
};

struct Answer {
  std::vector<uint8_t> message;  // message B
  Key key;
};

// The creator's side: answers message A.
Result<Answer> Respond(std::span<const uint8_t> password, std::span<const uint8_t> msgA);
Result<Answer> RespondWith(std::span<const uint8_t> password, std::span<const uint8_t> msgA, const Scalar& y);

// The base64url form with padding that the signalling messages carry.
std::string Base64URL(std::span<const uint8_t> data);
Result<std::vector<uint8_t>> FromBase64URL(std::string_view text);

}  // namespace zorv::wormhole::webwormhole::cpace
