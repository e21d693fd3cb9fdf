// Password-authenticated key exchange over an elliptic curve: one message from each side and a
// 32-byte agreed key, with no password on the wire.
//
//   role 0: X = a·G + w·U                         sends X
//   role 1: Y = b·G + w·V, Z = b·(X − w·U)        sends X and Y
//   role 0: Z = a·(Y − w·V)
//   key = SHA-256(password ‖ Xᵤ ‖ Xᵥ ‖ Yᵤ ‖ Yᵥ ‖ Zᵤ ‖ Zᵥ), coordinates as shortest big-endian bytes.
//
// A wrong password is not detected here: both sides finish with keys that differ. A state belongs
// to one exchange on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::pake {

inline constexpr std::string_view kErrNoSuchCurve = "no such curve";
inline constexpr std::string_view kErrOwnRole = "can't have its own role";
inline constexpr std::string_view kErrXNotOnCurve = "X values not on curve";
inline constexpr std::string_view kErrYNotOnCurve = "Y values not on curve";
inline constexpr std::string_view kErrNoSessionKey = "session key not generated";

class Pake {
 public:
  Pake(Pake&&) noexcept;
  Pake& operator=(Pake&&) noexcept;
  ~Pake();  // wipes the password, the secret and the key

  int Role() const;
  std::string_view Curve() const;

  // This party's message (the JSON of the current state).
  std::vector<uint8_t> Bytes() const;

  // Takes the peer's message, checks it and computes the agreed key.
  Result<> Update(std::span<const uint8_t> message);

  // The agreed key, 32 bytes; "session key not generated" before Update succeeded.
  Result<std::vector<uint8_t>> SessionKey() const;

 private:
  struct State;
  explicit Pake(std::unique_ptr<State> s);
  friend Result<Pake> Init(std::span<const uint8_t> password, int role, std::string_view curve);
  std::unique_ptr<State> s_;
};

// role is 0 (speaks first; computes its point here) or 1 (answers). curve is one of kCurveNames.
Result<Pake> Init(std::span<const uint8_t> password, int role, std::string_view curve);

}  // namespace zorv::pake
