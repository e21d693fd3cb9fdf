#include "pake/bignum.hpp"

#include <new>

namespace zorv::pake {
namespace {

BigNum must(BIGNUM* b) {
  if (!b) throw std::bad_alloc();
  return BigNum(b);
}

}  // namespace

BigNum NewBN() { return must(BN_new()); }

BigNum CopyBN(const BIGNUM* b) { return must(BN_dup(b)); }

BigNum BNFromUnsigned(uint64_t v) {
  BigNum b = NewBN();
  if (BN_set_word(b.get(), v) != 1) throw std::bad_alloc();
  return b;
}

std::optional<BigNum> BNFromDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string z(text);  // BN_dec2bn wants a terminated string
  BIGNUM* b = nullptr;
  if (BN_dec2bn(&b, z.c_str()) != static_cast<int>(z.size())) {
    BN_free(b);
    return std::nullopt;
  }
  return BigNum(b);
}

std::string BNToDecimal(const BIGNUM* b) {
  char* s = BN_bn2dec(b);
  if (!s) throw std::bad_alloc();
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

BigNum BNFromBigEndian(std::span<const uint8_t> bytes) {
  return must(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

std::vector<uint8_t> BNToBigEndian(const BIGNUM* b) {
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(b)));
  if (!out.empty()) BN_bn2bin(b, out.data());
  return out;
}

}  // namespace zorv::pake
