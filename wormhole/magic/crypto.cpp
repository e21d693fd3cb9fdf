/*
 * Hashing, key derivation, hex coding and authenticated encryption on byte spans, built on OpenSSL
 * and libsodium. The functions share no state. Sealing throws on a wrong nonce or key size, while
 * FromHex and SecretboxOpen return an error, since their input may simply be bad.
 */
#include "crypto.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

namespace zorv::wormhole::magic {

Bytes Sha256(std::span<const uint8_t> data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Bytes Hkdf(std::span<const uint8_t> key, std::span<const uint8_t> info, size_t length) {
  // Written out with HMAC because OpenSSL's HKDF refuses an empty key, and an empty code or
  // password is still a valid input here.
  uint8_t zeros[SHA256_DIGEST_LENGTH] = {};
  uint8_t prk[SHA256_DIGEST_LENGTH];
  unsigned len = 0;
  // The extract step: HMAC keyed with an all-zero salt of digest length turns a key of any length,
  // even none, into a fixed-size pseudorandom key.
  if (!HMAC(EVP_sha256(), zeros, sizeof zeros, key.data(), key.size(), prk, &len)) throw std::runtime_error("HMAC-SHA256 failed");
  Bytes out;
  out.reserve(length + SHA256_DIGEST_LENGTH);
  Bytes block;
  // The expand step: each block is the HMAC of the previous block, info and the counter, the first
  // having no previous block. For length 42, two 32-byte blocks give 64 bytes, which the final
  // resize cuts to 42.
  for (uint8_t counter = 1; out.size() < length; counter++) {
    Bytes msg(block);
    msg.insert(msg.end(), info.begin(), info.end());
    msg.push_back(counter);
    block.resize(SHA256_DIGEST_LENGTH);
    if (!HMAC(EVP_sha256(), prk, sizeof prk, msg.data(), msg.size(), block.data(), &len)) {
      throw std::runtime_error("HMAC-SHA256 failed");
    }
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  OPENSSL_cleanse(prk, sizeof prk);
  return out;
}

std::string ToHex(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

Result<Bytes> FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The high digit is reported first if both are bad. Going through unsigned char keeps a byte
      // such as 0xC3 from being sign-extended in the message.
      char bad = hi < 0 ? hex[2 * i] : hex[2 * i + 1];
      return Failf("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(static_cast<unsigned char>(bad)));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

void SecretboxSealInto(Bytes& out, std::span<const uint8_t> plain, std::span<const uint8_t> nonce,
                       std::span<const uint8_t> key) {
  if (nonce.size() != kNonceSize || key.size() != kKeySize) throw std::invalid_argument("secretbox: bad nonce or key size");
  // Appends after what out already holds, so a caller can put a prefix there first. The resize may
  // move the buffer, so plain must not point into out.
  size_t at = out.size();
  out.resize(at + plain.size() + kBoxOverhead);
  crypto_secretbox_easy(out.data() + at, plain.data(), plain.size(), nonce.data(), key.data());
}

Bytes SecretboxSeal(std::span<const uint8_t> plain, std::span<const uint8_t> nonce, std::span<const uint8_t> key) {
  Bytes out;
  SecretboxSealInto(out, plain, nonce, key);
  return out;
}

Result<Bytes> SecretboxOpen(std::span<const uint8_t> box, std::span<const uint8_t> nonce, std::span<const uint8_t> key) {
  // The length check also keeps the subtraction below from wrapping. Bad sizes and failed
  // authentication give the same error; a box of exactly kBoxOverhead bytes can open to an empty
  // message.
  if (box.size() < kBoxOverhead || nonce.size() != kNonceSize || key.size() != kKeySize) {
    return Fail(std::string(kDecryptFailed));
  }
  Bytes out(box.size() - kBoxOverhead);
  if (crypto_secretbox_open_easy(out.data(), box.data(), box.size(), nonce.data(), key.data()) != 0) {
    return Fail(std::string(kDecryptFailed));
  }
  return out;
}

}  // namespace zorv::wormhole::magic
