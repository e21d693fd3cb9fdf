// Owning handles for OpenSSL big numbers and the conversions the key exchange needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bn.h>

namespace zorv::pake {

struct BNFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BigNum = std::unique_ptr<BIGNUM, BNFree>;

struct BNCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BNCtx = std::unique_ptr<BN_CTX, BNCtxFree>;

BigNum NewBN();
BigNum CopyBN(const BIGNUM* b);
BigNum BNFromUnsigned(uint64_t v);
// Decimal text with an optional leading "-"; nullopt when it is not one.
std::optional<BigNum> BNFromDecimal(std::string_view text);
std::string BNToDecimal(const BIGNUM* b);
BigNum BNFromBigEndian(std::span<const uint8_t> bytes);
// Shortest big-endian form of a non-negative number: zero is no bytes.
std::vector<uint8_t> BNToBigEndian(const BIGNUM* b);

}  // namespace zorv::pake
