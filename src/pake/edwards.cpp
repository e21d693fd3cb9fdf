// edwards25519 through libsodium. Its scalars are 32 bytes little-endian; the message form of a
// point is its standard encoding read big-endian, with 0 as the second coordinate.
#include <cstring>
#include <stdexcept>

#include <openssl/sha.h>
#include <sodium.h>

#include "pake/constants.hpp"
#include "pake/group.hpp"

namespace zorv::pake {
namespace {

using Enc = std::array<uint8_t, crypto_core_ed25519_BYTES>;
using Scalar = std::array<uint8_t, crypto_core_ed25519_SCALARBYTES>;

// The prime order of the main subgroup, 2^252 + 27742317777372353535851937790883648493.
constexpr std::string_view kOrder = "7237005577332262213973186563042994240857116359379907606001950938285454250989";

// The encoding of the neutral point (0, 1): y = 1 in little-endian order with a clear sign bit.
// Read big-endian as a message integer it is 2^248, not 1.
constexpr Enc kIdentity = {1};

class EdwardsGroup final : public Group {
 public:
  EdwardsGroup() {
    // sodium_init returns 1 when the library was already started, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    order_ = std::move(*BNFromDecimal(kOrder));
    u_ = derive("U");
    v_ = derive("V");
  }

  std::string_view Name() const override { return "ed25519"; }
  const BIGNUM* Order() const override { return order_.get(); }

  bool Valid(const Point& p) const override {
    Enc e;
    // libsodium's check also refuses non-canonical encodings, points outside the main subgroup and
    // points of small order, so the identity is not valid here.
    return toEnc(p, e) && crypto_core_ed25519_is_valid_point(e.data()) == 1;
  }

  // k must be nonzero and reduced, since libsodium's base product fails for a zero scalar. The two
  // products are added as encodings, and the sum is the identity exactly when w·M = −k·G.
  std::optional<Point> Blind(const BIGNUM* k, const BIGNUM* w, const Point& m) const override {
    Enc me, kg, wm, r;
    if (!Valid(m) || !mulBase(k, kg) || !mul(w, m, me, wm) || crypto_core_ed25519_add(r.data(), kg.data(), wm.data()) != 0 ||
        r == kIdentity) {
      return std::nullopt;
    }
    return fromEnc(r);
  }

  std::optional<Point> Unblind(const BIGNUM* k, const BIGNUM* w, const Point& m, const Point& p) const override {
    Enc me, pe, wm, t, z;
    Scalar ks;
    // The steps rely on short-circuit order: each call uses buffers that the ones before it have
    // filled. t is the identity when P equals w·M, and that case ends here, before k is even
    // copied out.
    if (!Valid(m) || !Valid(p) || !toEnc(p, pe) || !mul(w, m, me, wm) ||
        crypto_core_ed25519_sub(t.data(), pe.data(), wm.data()) != 0 || t == kIdentity || !toScalar(k, ks) ||
        crypto_scalarmult_ed25519_noclamp(z.data(), ks.data(), t.data()) != 0) {
      // The failure path wipes too, because k may already be in ks when the final product fails.
      sodium_memzero(ks.data(), ks.size());
      return std::nullopt;
    }
    sodium_memzero(ks.data(), ks.size());
    return fromEnc(z);
  }

 private:
  static bool toEnc(const Point& p, Enc& out) {
    if (!p.u || !p.v || BN_is_negative(p.u.get()) || !BN_is_zero(p.v.get())) return false;
    // The padded form keeps leading zero bytes, so a first encoding byte of 0 survives the trip
    // through an integer. A number above 32 bytes makes the call return -1, and the point is
    // refused.
    return BN_bn2binpad(p.u.get(), out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
  }

  static Point fromEnc(const Enc& e) { return {BNFromBigEndian(e), NewBN()}; }

  // Scalars are already reduced mod the order, so they fit the little-endian 32 bytes.
  static bool toScalar(const BIGNUM* k, Scalar& out) {
    return BN_bn2lebinpad(k, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
  }

  static bool mulBase(const BIGNUM* k, Enc& out) {
    Scalar ks;
    bool ok = toScalar(k, ks) && crypto_scalarmult_ed25519_base_noclamp(out.data(), ks.data()) == 0;
    sodium_memzero(ks.data(), ks.size());
    return ok;
  }

  // w·M for a valid M; a zero w gives the identity, which libsodium's product refuses to return.
  static bool mul(const BIGNUM* w, const Point& m, Enc& me, Enc& out) {
    if (!toEnc(m, me)) return false;
    if (BN_is_zero(w)) {
      out = kIdentity;
      return true;
    }
    Scalar ws;
    bool ok = toScalar(w, ws) && crypto_scalarmult_ed25519_noclamp(out.data(), ws.data(), me.data()) == 0;
    sodium_memzero(ws.data(), ws.size());
    return ok;
  }

  static Point derive(std::string_view which) {
    const std::string seed = EdwardsSeed(which);
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), digest);
    Enc e;
    // The map turns any 32 bytes into a point of the main subgroup, so one hash is enough and no
    // retry counter is needed, unlike on the Weierstrass curves.
    crypto_core_ed25519_from_uniform(e.data(), digest);
    if (crypto_core_ed25519_is_valid_point(e.data()) != 1) throw std::logic_error("curve setup: ed25519 fixed point");
    return fromEnc(e);
  }

  BigNum order_;
};

}  // namespace

std::unique_ptr<Group> NewEdwardsGroup() { return std::make_unique<EdwardsGroup>(); }

}  // namespace zorv::pake
