/*
 * Runs one side of a password-authenticated key exchange in which both sides do the same work.
 * Start draws entropy and hands it to StartWithEntropy, which blinds the public point with a
 * password-dependent multiple of S and keeps the secret scalar and the blind. The caller sends
 * Message() to the peer and passes the peer's message to Finish, which removes the blind, computes
 * the shared point and hashes the transcript. S is worked out once per process and then reused.
 */
#include "spake2.hpp"

#include <algorithm>
#include <stdexcept>

#include <openssl/bn.h>
#include <sodium.h>

#include "crypt/random.hpp"

namespace zorv::wormhole::magic {
namespace {

using Point = std::array<uint8_t, crypto_core_ed25519_BYTES>;
using Scalar = std::array<uint8_t, crypto_core_ed25519_SCALARBYTES>;

// The neutral point has x = 0 and y = 1, encoded as a byte 1 followed by 31 zeros.
constexpr Point kIdentity = {1};

void initSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

// A big-endian number of at most 64 bytes, reduced modulo the group order.
Scalar reduceBigEndian(std::span<const uint8_t> be) {
  std::array<uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> le{};
  // libsodium reads scalars little-endian, so the bytes go in reversed and a short input leaves
  // zeros at the high end: {0x01, 0x02} becomes {0x02, 0x01, 0, ...}, which is 258.
  std::reverse_copy(be.begin(), be.end(), le.begin());
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), le.data());
  sodium_memzero(le.data(), le.size());
  return out;
}

// S: HKDF of the seed gives a y coordinate; successive y values are tried until one is on the
// curve (with the even x), and the point times the cofactor 8 must not be the identity.
Point symmetricElement() {
  initSodium();
  Bytes seed = Hkdf(AsBytes("symmetric"), AsBytes("SPAKE2 arbitrary element"), 48);
  BIGNUM* q = nullptr;
  BN_dec2bn(&q, "57896044618658097711785492504343953926634992332820282019728792003956564819949");
  BN_CTX* bctx = BN_CTX_new();
  BIGNUM* y = BN_bin2bn(seed.data(), static_cast<int>(seed.size()), nullptr);
  BN_mod(y, y, q, bctx);
  Point result{};
  for (;;) {
    Point p{}, p2, p4, p8;
    // y is below 2^255 - 19, so the top bit of the last byte, the sign of x, stays clear.
    BN_bn2lebinpad(y, p.data(), static_cast<int>(p.size()));
    // add() decodes both points and refuses one that is not on the curve.
    if (crypto_core_ed25519_add(p2.data(), p.data(), p.data()) == 0 &&
        crypto_core_ed25519_add(p4.data(), p2.data(), p2.data()) == 0 &&
        crypto_core_ed25519_add(p8.data(), p4.data(), p4.data()) == 0 && p8 != kIdentity) {
      result = p8;
      break;
    }
    BN_add_word(y, 1);
    // Keeps y inside the field: after q - 1 the search goes on at 0.
    if (BN_cmp(y, q) >= 0) BN_sub(y, y, q);
  }
  BN_free(y);
  BN_free(q);
  BN_CTX_free(bctx);
  return result;
}

const Point& elementS() {
  static const Point s = symmetricElement();
  return s;
}

}  // namespace

std::array<uint8_t, 32> Spake2SymmetricElement() { return elementS(); }

Result<Spake2> Spake2::Start(std::span<const uint8_t> password, std::span<const uint8_t> identity) {
  std::array<uint8_t, kEntropySize> entropy;
  crypt::FillRandom(entropy, "can't get random scalar");
  auto s = StartWithEntropy(password, identity, entropy);
  sodium_memzero(entropy.data(), entropy.size());
  return s;
}

Result<Spake2> Spake2::StartWithEntropy(std::span<const uint8_t> password, std::span<const uint8_t> identity,
                                        std::span<const uint8_t> entropy) {
  initSodium();
  // reduceBigEndian has room for 64 bytes, so the length is checked before it is called.
  if (entropy.size() != kEntropySize) return Failf("spake2: entropy must be {} bytes", kEntropySize);
  Spake2 s;
  s.x_ = reduceBigEndian(entropy);
  Bytes wBytes = Hkdf(password, AsBytes("SPAKE2 pw"), 32 + 16);
  Scalar w = reduceBigEndian(wBytes);
  sodium_memzero(wBytes.data(), wBytes.size());
  Point xG, X;
  // The noclamp variants take x and w as they are; clamping would alter them and the sum would no
  // longer be x*G + w*S.
  bool ok = crypto_scalarmult_ed25519_base_noclamp(xG.data(), s.x_.data()) == 0 &&
            crypto_scalarmult_ed25519_noclamp(s.wS_.data(), w.data(), elementS().data()) == 0 &&
            crypto_core_ed25519_add(X.data(), xG.data(), s.wS_.data()) == 0;
  sodium_memzero(w.data(), w.size());
  // Only a scalar of zero gets here, which 64 random bytes never give in practice.
  if (!ok) return Fail("spake2: degenerate scalar");
  s.pwHash_ = Sha256(password);
  s.idHash_ = Sha256(identity);
  s.message_[0] = 'S';
  std::copy(X.begin(), X.end(), s.message_.begin() + 1);
  return s;
}

Spake2::Spake2(Spake2&& o) noexcept { *this = std::move(o); }

Spake2& Spake2::operator=(Spake2&& o) noexcept {
  x_ = o.x_;
  wS_ = o.wS_;
  pwHash_ = std::move(o.pwHash_);
  idHash_ = std::move(o.idHash_);
  message_ = o.message_;
  sodium_memzero(o.x_.data(), o.x_.size());
  return *this;
}

Spake2::~Spake2() {
  sodium_memzero(x_.data(), x_.size());
  sodium_memzero(wS_.data(), wS_.size());
  if (!pwHash_.empty()) sodium_memzero(pwHash_.data(), pwHash_.size());
}

Result<Bytes> Spake2::Finish(std::span<const uint8_t> inbound) const {
  // One side byte and a 32-byte point; with the size fixed here, the copy into Y below fits
  // exactly.
  if (inbound.size() != kMessageSize) return Failf("spake2: message must be {} bytes, got {}", kMessageSize, inbound.size());
  if (inbound[0] != 'S') return Fail("spake2: peer is not on the symmetric side");
  Point Y;
  std::copy(inbound.begin() + 1, inbound.end(), Y.begin());
  if (crypto_core_ed25519_is_valid_point(Y.data()) != 1) return Fail("spake2: peer's message is not a valid point");
  std::span<const uint8_t> X(message_.data() + 1, 32);
  if (std::equal(X.begin(), X.end(), Y.begin())) return Fail("spake2: peer reflected our own message");
  Point t, K;
  // If the peer used the same password, Y - w*S is its bare y*G, and x times that equals the point
  // the peer computes. A different password still yields a key here, just not the peer's, so
  // agreement has to be confirmed afterwards.
  if (crypto_core_ed25519_sub(t.data(), Y.data(), wS_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(K.data(), x_.data(), t.data()) != 0) {
    return Fail("spake2: peer's message gives no shared point");
  }
  // Each side sees the two points swapped as own and peer's; sorting them gives both the same
  // transcript.
  bool xFirst = std::lexicographical_compare(X.begin(), X.end(), Y.begin(), Y.end());
  Bytes transcript;
  // Reserving all five 32-byte parts avoids a reallocation, which would leave a copy of the
  // password hash behind that the wipe below cannot reach.
  transcript.reserve(32 * 5);
  transcript.insert(transcript.end(), pwHash_.begin(), pwHash_.end());
  transcript.insert(transcript.end(), idHash_.begin(), idHash_.end());
  std::span<const uint8_t> first = xFirst ? X : std::span<const uint8_t>(Y);
  std::span<const uint8_t> second = xFirst ? std::span<const uint8_t>(Y) : X;
  transcript.insert(transcript.end(), first.begin(), first.end());
  transcript.insert(transcript.end(), second.begin(), second.end());
  transcript.insert(transcript.end(), K.begin(), K.end());
  Bytes key = Sha256(transcript);
  sodium_memzero(transcript.data(), transcript.size());
  sodium_memzero(K.data(), K.size());
  return key;
}

}  // namespace zorv::wormhole::magic
