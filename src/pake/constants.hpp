// Every fixed value of the key exchange in one place. All peers and relays must share these exactly,
// or keys stop agreeing; tests/unit/pake pins each of them and the points derived from them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorv::pake {

// The curve names in the order the program lists them.
extern const std::array<std::string_view, 5> kCurveNames;
extern const std::string_view kDefaultCurve;  // "p256"
extern const std::string_view kRelayCurve;    // "siec", whatever the client's own curve setting

// The password of every relay handshake, the same in every client and relay; a setting may
// override it for a private deployment.
extern const std::string_view kRelayHandshakeKey;  // "zrv"
std::span<const uint8_t> RelayHandshakeKeyBytes();

// A short Weierstrass curve y^2 = x^3 + ax + b. NIST curves come from OpenSSL by nid; the others
// (nid 0) carry their parameters as decimal text.
struct WeierstrassParams {
  std::string_view name;
  int nid;
  std::string_view p, a, b, gx, gy, n;  // empty for named curves
};
// nullptr for edwards25519 and unknown names.
const WeierstrassParams* FindWeierstrassParams(std::string_view name);

// Seeds hashed (SHA-256) into the fixed points U and V, nothing up the sleeve. point is "U" or "V".
// Weierstrass: x = SHA-256(seed) mod p for the first counter 0, 1, ... that lies on the curve, with
// the even y. edwards25519: crypto_core_ed25519_from_uniform(SHA-256(seed)).
std::string WeierstrassSeed(std::string_view point, std::string_view curve, unsigned counter);
std::string EdwardsSeed(std::string_view point);

// The scalars: w = SHA-256(password) read big-endian, reduced mod n; each secret is kSecretSize
// random bytes read big-endian, reduced mod n, drawn again when zero.
inline constexpr size_t kSecretSize = 32;

}  // namespace zorv::pake
