// The prime-order groups behind the key exchange, seen through the point form the messages carry.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "pake/bignum.hpp"

namespace zorv::pake {

// Two non-negative integers: affine x and y on a Weierstrass curve; on edwards25519 the 32-byte
// encoding read big-endian, and 0.
struct Point {
  BigNum u, v;
  Point Clone() const { return {CopyBN(u.get()), CopyBN(v.get())}; }
};

class Group {
 public:
  virtual ~Group() = default;

  virtual std::string_view Name() const = 0;
  virtual const BIGNUM* Order() const = 0;
  const Point& U() const { return u_; }
  const Point& V() const { return v_; }

  // A point of the prime-order group other than the identity, in canonical form.
  virtual bool Valid(const Point& p) const = 0;
  // k·G + w·M. nullopt when the result is the identity.
  virtual std::optional<Point> Blind(const BIGNUM* k, const BIGNUM* w, const Point& m) const = 0;
  // k·(P − w·M), the shared point. nullopt when it is the identity.
  virtual std::optional<Point> Unblind(const BIGNUM* k, const BIGNUM* w, const Point& m, const Point& p) const = 0;

 protected:
  Point u_, v_;
};

// Built once per process; nullptr for a name that is not one of the five curves.
const Group* FindGroup(std::string_view name);

// The two kinds, for FindGroup.
struct WeierstrassParams;
std::unique_ptr<Group> NewWeierstrassGroup(const WeierstrassParams& params);
std::unique_ptr<Group> NewEdwardsGroup();

}  // namespace zorv::pake
