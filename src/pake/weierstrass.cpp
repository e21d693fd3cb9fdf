// NIST P-256/384/521 and SIEC255 through OpenSSL's EC arithmetic. All have cofactor 1, so every
// affine point on the curve lies in the prime-order group.
#include <stdexcept>
#include <string>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include "pake/constants.hpp"
#include "pake/group.hpp"

namespace zorv::pake {
namespace {

// Lets unique_ptr own the OpenSSL handles, so they are released on each early return and when a
// constructor throws.
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  // The clearing variant wipes the coordinates first, since these points include intermediate
  // values such as w·M and the shared point.
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using ECPoint = std::unique_ptr<EC_POINT, PointFree>;

BNCtx newCtx() {
  BNCtx c(BN_CTX_new());
  if (!c) throw std::bad_alloc();
  return c;
}

// For setup failures, which come from the curve parameters and not from a peer, hence an exception
// and not a nullopt. OpenSSL's error queue belongs to the thread and is emptied first, so that
// later calls don't find stale entries.
[[noreturn]] void broken(std::string_view what) {
  ERR_clear_error();
  throw std::logic_error(std::string("curve setup: ") + std::string(what));
}

class WeierstrassGroup final : public Group {
 public:
  // A nonzero nid picks a curve built into OpenSSL; otherwise the curve is assembled from the
  // decimal parameters. The order matters at the end: p_ has to be loaded before derive runs,
  // because derive reduces by it.
  explicit WeierstrassGroup(const WeierstrassParams& params) : name_(params.name) {
    BNCtx ctx = newCtx();
    if (params.nid != 0) {
      group_.reset(EC_GROUP_new_by_curve_name(params.nid));
    } else {
      auto p = BNFromDecimal(params.p), a = BNFromDecimal(params.a), b = BNFromDecimal(params.b);
      auto gx = BNFromDecimal(params.gx), gy = BNFromDecimal(params.gy), n = BNFromDecimal(params.n);
      if (!p || !a || !b || !gx || !gy || !n) broken("bad parameter text");
      group_.reset(EC_GROUP_new_curve_GFp(p->get(), a->get(), b->get(), ctx.get()));
      if (!group_) broken("curve");
      ECPoint g(EC_POINT_new(group_.get()));
      // The cofactor, which is 1 for this curve as well.
      BigNum one = BNFromUnsigned(1);
      if (!g || EC_POINT_set_affine_coordinates(group_.get(), g.get(), gx->get(), gy->get(), ctx.get()) != 1 ||
          EC_GROUP_set_generator(group_.get(), g.get(), n->get(), one.get()) != 1) {
        broken("generator");
      }
    }
    // Catches a named curve that this OpenSSL build doesn't offer; the other branch has made its
    // own check.
    if (!group_) broken("named curve");
    p_ = NewBN();
    BigNum a = NewBN(), b = NewBN();
    if (EC_GROUP_get_curve(group_.get(), p_.get(), a.get(), b.get(), ctx.get()) != 1) broken("field");
    u_ = derive("U", ctx.get());
    v_ = derive("V", ctx.get());
  }

  std::string_view Name() const override { return name_; }
  const BIGNUM* Order() const override { return EC_GROUP_get0_order(group_.get()); }

  bool Valid(const Point& p) const override {
    BNCtx ctx = newCtx();
    return toEC(p, ctx.get()) != nullptr;
  }

  std::optional<Point> Blind(const BIGNUM* k, const BIGNUM* w, const Point& m) const override {
    BNCtx ctx = newCtx();
    ECPoint mm = toEC(m, ctx.get());
    // Two single-scalar products: those take OpenSSL's constant-time ladder, a combined one would not.
    ECPoint kg = newPoint(), wm = newPoint();
    // EC_POINT_mul computes n·G + m·Q, and a null pair drops that term: the first call gives k·G,
    // the second w·M. With w = 0 the second is the point at infinity, and the addition simply
    // returns k·G.
    if (!mm || EC_POINT_mul(group_.get(), kg.get(), k, nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_mul(group_.get(), wm.get(), nullptr, mm.get(), w, ctx.get()) != 1 ||
        EC_POINT_add(group_.get(), kg.get(), kg.get(), wm.get(), ctx.get()) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    // The sum may be the point at infinity, which fromEC turns into nullopt.
    return fromEC(kg.get(), ctx.get());
  }

  std::optional<Point> Unblind(const BIGNUM* k, const BIGNUM* w, const Point& m, const Point& p) const override {
    BNCtx ctx = newCtx();
    ECPoint mm = toEC(m, ctx.get()), pp = toEC(p, ctx.get());
    ECPoint t = newPoint(), z = newPoint();
    // OpenSSL has no point subtraction, so t goes through w·M, −w·M and P − w·M before k
    // multiplies it. If P equals w·M, t is the point at infinity, the product is too, and fromEC
    // reports nullopt.
    if (!mm || !pp || EC_POINT_mul(group_.get(), t.get(), nullptr, mm.get(), w, ctx.get()) != 1 ||
        EC_POINT_invert(group_.get(), t.get(), ctx.get()) != 1 ||
        EC_POINT_add(group_.get(), t.get(), pp.get(), t.get(), ctx.get()) != 1 ||
        EC_POINT_mul(group_.get(), z.get(), nullptr, t.get(), k, ctx.get()) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    return fromEC(z.get(), ctx.get());
  }

 private:
  ECPoint newPoint() const {
    ECPoint p(EC_POINT_new(group_.get()));
    if (!p) throw std::bad_alloc();
    return p;
  }

  // nullptr unless both coordinates are reduced and the point is on the curve.
  ECPoint toEC(const Point& p, BN_CTX* ctx) const {
    if (!p.u || !p.v) return nullptr;
    for (const BIGNUM* c : {p.u.get(), p.v.get()}) {
      // Without the range check x and x + p would stand for the same point, and one point could
      // then enter the key hash in several forms.
      if (BN_is_negative(c) || BN_cmp(c, p_.get()) >= 0) return nullptr;
    }
    ECPoint e = newPoint();
    if (EC_POINT_set_affine_coordinates(group_.get(), e.get(), p.u.get(), p.v.get(), ctx) != 1 ||
        EC_POINT_is_on_curve(group_.get(), e.get(), ctx) != 1) {
      // A bad point from the peer is an expected outcome, so its entries must not linger in the
      // error queue.
      ERR_clear_error();
      return nullptr;
    }
    return e;
  }

  std::optional<Point> fromEC(const EC_POINT* e, BN_CTX* ctx) const {
    // The point at infinity has no affine coordinates, so it can't be expressed as a Point.
    if (EC_POINT_is_at_infinity(group_.get(), e)) return std::nullopt;
    Point p{NewBN(), NewBN()};
    if (EC_POINT_get_affine_coordinates(group_.get(), e, p.u.get(), p.v.get(), ctx) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    return p;
  }

  // Hashes a seed with a counter until the digest is the x of a curve point: if counter 0 gives no
  // point, counter 1 is tried, and so on. About half of all x values work, so 1000 tries are
  // ample. Both peers must arrive at the same U and V. Receivers ignore the copies in a message,
  // so a change to the seed, the reduction or the choice of root would show up only as keys that
  // differ.
  Point derive(std::string_view which, BN_CTX* ctx) const {
    ECPoint e = newPoint();
    for (unsigned counter = 0; counter < 1000; ++counter) {
      const std::string seed = WeierstrassSeed(which, name_, counter);
      uint8_t digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), digest);
      BigNum x = BNFromBigEndian(digest);
      if (BN_nnmod(x.get(), x.get(), p_.get(), ctx) != 1) broken("reduce");
      // y_bit 0 picks the even root; this fails when x^3 + ax + b is not a square.
      if (EC_POINT_set_compressed_coordinates(group_.get(), e.get(), x.get(), 0, ctx) == 1) {
        if (auto p = fromEC(e.get(), ctx)) return std::move(*p);
      }
      ERR_clear_error();
    }
    broken("no fixed point");
  }

  std::string name_;
  std::unique_ptr<EC_GROUP, GroupFree> group_;
  BigNum p_;
};

}  // namespace

std::unique_ptr<Group> NewWeierstrassGroup(const WeierstrassParams& params) {
  return std::make_unique<WeierstrassGroup>(params);
}

}  // namespace zorv::pake
