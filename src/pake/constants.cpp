#include "pake/constants.hpp"

#include <fmt/format.h>
#include <openssl/obj_mac.h>

namespace zorv::pake {

const std::array<std::string_view, 5> kCurveNames = {"p521", "p256", "p384", "siec", "ed25519"};
const std::string_view kDefaultCurve = "p256";
const std::string_view kRelayCurve = "siec";

const std::string_view kRelayHandshakeKey = "zrv";

std::span<const uint8_t> RelayHandshakeKeyBytes() {
  return {reinterpret_cast<const uint8_t*>(kRelayHandshakeKey.data()), kRelayHandshakeKey.size()};
}

namespace {

// SIEC255: y^2 = x^3 + 19, prime order (cofactor 1), base point (5, 12).
const WeierstrassParams kWeierstrass[] = {
    {"p521", NID_secp521r1, {}, {}, {}, {}, {}, {}},
    {"p256", NID_X9_62_prime256v1, {}, {}, {}, {}, {}, {}},
    {"p384", NID_secp384r1, {}, {}, {}, {}, {}, {}},
    {"siec", 0,
     "28948022309329048855892746252183396360603931420023084536990047309120118726721",  // p
     "0",                                                                              // a
     "19",                                                                             // b
     "5",                                                                              // gx
     "12",                                                                             // gy
     "28948022309329048855892746252183396360263649053102146073526672701688283398081"},  // n
};

constexpr std::string_view kSeedPrefix = "zorv pake ";

}  // namespace

const WeierstrassParams* FindWeierstrassParams(std::string_view name) {
  for (const auto& w : kWeierstrass) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

std::string WeierstrassSeed(std::string_view point, std::string_view curve, unsigned counter) {
  return fmt::format("{}{} {} {}", kSeedPrefix, point, curve, counter);
}

std::string EdwardsSeed(std::string_view point) { return fmt::format("{}{} ed25519", kSeedPrefix, point); }

}  // namespace zorv::pake
