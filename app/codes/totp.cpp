/*
 * Derives a six-digit code from a text and a clock time, and a longer phrase from both. totp runs
 * HMAC over the number of the current 30-second window; totpSecret salts scrypt with that code, so
 * two people agree on a phrase when their texts are equal and their clocks stand in the same
 * window. Nothing is kept between calls.
 */
#include "codes/totp.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "mnemonicode/mnemonicode.hpp"

namespace zorv::app {
namespace {

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string totp(std::string_view text, std::chrono::system_clock::time_point now) {
  uint64_t counter = static_cast<uint64_t>(unixSeconds(now) / kTotpStep);
  std::array<unsigned char, 8> msg;
  // The counter goes in big-endian, so the last byte is filled first.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[static_cast<size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const void* key = text.empty() ? static_cast<const void*>(&kEmpty) : text.data();
  HMAC(EVP_sha256(), key, static_cast<int>(text.size()), msg.data(), msg.size(), mac.data(), &len);
  // The low four bits give an offset from 0 to 15, so off + 3 is at most 18, inside the 32-byte
  // digest.
  size_t off = mac[len - 1] & 0x0f;
  uint32_t value = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
                   (static_cast<uint32_t>(mac[off + 2]) << 8) | static_cast<uint32_t>(mac[off + 3]);
  return fmt::format("{:06d}", value % 1000000);
}

Result<std::string> totpSecret(std::string_view text, std::chrono::system_clock::time_point now) {
  if (text.size() < kMinSecretBytes) return Fail(kShortSecret);
  std::string salt = totp(text, now);
  std::array<unsigned char, 8> key{};
  // These parameters need about 128 * 32768 * 8 bytes, 32 MiB, so the 64 MiB limit leaves room.
  if (EVP_PBE_scrypt(text.data(), text.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), 32768,
                     8, 1, 64 * 1024 * 1024, key.data(), key.size()) != 1) {
    return Fail("scrypt failed");
  }
  std::string phrase;
  for (size_t i = 4; i < 8; ++i) phrase += static_cast<char>('0' + key[i] % 10);
  for (const auto& w : mnemonicode::EncodeWordList({}, std::span<const uint8_t>(key.data(), 4))) {
    phrase += '-';
    phrase += w;
  }
  return phrase;
}

double totpRemaining(std::chrono::system_clock::time_point now) {
  // At second 47, s % 30 is 17 and the result is 13/30.
  int64_t s = unixSeconds(now) % 60;
  return static_cast<double>(kTotpStep - s % kTotpStep) / kTotpStep;
}

}  // namespace zorv::app
