// CPace (the CFRG construction) on ristretto255 with SHA-512:
//   gen_str = lv(DSI) || lv(PRS) || lv(zero padding) || lv(CI) || lv(sid), DSI "CPaceRistretto255",
//             padding len = max(0, 128 - 1 - |lv(PRS)| - |lv(DSI)|), CI and sid empty;
//   g       = ristretto255_from_hash(SHA-512(gen_str));
//   Y       = y * g for a random scalar y; message = lv(Y) || lv(AD) with AD empty (34 bytes);
//   K       = y * Y_peer, refused when it is the neutral element or Y_peer is not a point;
//   ISK     = SHA-512(lv(DSI || "_ISK") || lv(sid) || lv(K) || message A || message B);
//   key     = HKDF-SHA256(ISK, no salt, no info), 32 bytes.
// lv(x) is x prefixed with its length as unsigned LEB128.
#include "webwormhole/cpace.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cstring>
#include <string_view>

namespace zorv::wormhole::webwormhole::cpace {
namespace {

constexpr std::string_view kDSI = "CPaceRistretto255";
// SHA-512 works in blocks of this many bytes; the zero padding in generator fills the first one,
// so the password is absorbed in a block of its own.
constexpr size_t kHashBlock = 128;

// The loop body runs at least once, so an empty x still adds a single 0 byte. A length of 200 goes
// out as 0xC8 0x01: the low seven bits with the continuation bit set, then the rest.
void lv(std::vector<uint8_t>& out, std::span<const uint8_t> x) {
  size_t n = x.size();
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(b);
  } while (n);
  out.insert(out.end(), x.begin(), x.end());
}
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// Has to agree with the prefix lv writes: 127 needs one byte, 128 needs two.
size_t lvSize(size_t n) {
  size_t k = 1;
  while (n >= 128) {
    n >>= 7;
    ++k;
  }
  return k;
}

std::array<uint8_t, 64> sha512(std::span<const uint8_t> data) {
  std::array<uint8_t, 64> h;
  crypto_hash_sha512(h.data(), data.data(), data.size());
  return h;
}

Result<std::array<uint8_t, 32>> generator(std::span<const uint8_t> password) {
  if (sodium_init() < 0) return Fail("cpace: libsodium did not start");
  std::vector<uint8_t> gen;
  lv(gen, bytes(kDSI));
  lv(gen, password);
  // The leading 1 is the padding's own length byte. For a 2-byte password this is 1 + 3 + 18 = 22,
  // so 106 zeros follow and the three fields together fill exactly 128 bytes. A long password
  // gives no padding, and the comparison below keeps the unsigned subtraction from wrapping.
  const size_t used = 1 + (lvSize(password.size()) + password.size()) + (lvSize(kDSI.size()) + kDSI.size());
  std::vector<uint8_t> zpad(used < kHashBlock ? kHashBlock - used : 0, 0);
  lv(gen, zpad);
  lv(gen, {});  // CI
  lv(gen, {});  // sid
  auto h = sha512(gen);
  std::array<uint8_t, 32> g;
  crypto_core_ristretto255_from_hash(g.data(), h.data());
  return g;
}

std::vector<uint8_t> message(const std::array<uint8_t, 32>& Y) {
  std::vector<uint8_t> m;
  lv(m, Y);
  lv(m, {});  // AD
  return m;
}

// The point of a peer's message: exactly lv(32-byte point) || lv(empty).
Result<std::array<uint8_t, 32>> point(std::span<const uint8_t> msg) {
  // The size is tested first, which makes both index reads valid. A neutral element can still pass
  // here as a valid encoding; the multiplication in derive refuses it.
  if (msg.size() != 34 || msg[0] != 32 || msg[33] != 0) return Fail("bad key");
  std::array<uint8_t, 32> Y;
  std::copy(msg.begin() + 1, msg.begin() + 33, Y.begin());
  if (!crypto_core_ristretto255_is_valid_point(Y.data())) return Fail("bad key");
  return Y;
}

// Both sides must hash the messages in the same order, the initiator's first, or their keys
// differ: Finish passes its own message as msgA, while RespondWith passes the peer's.
Result<Key> derive(const Scalar& y, const std::array<uint8_t, 32>& peerY, std::span<const uint8_t> msgA,
                   std::span<const uint8_t> msgB) {
  std::array<uint8_t, 32> K;
  if (crypto_scalarmult_ristretto255(K.data(), y.data(), peerY.data()) != 0) return Fail("bad key");
  std::vector<uint8_t> t;
  // The temporary string lives until the end of this statement, long enough for lv to copy its
  // bytes.
  lv(t, bytes(std::string(kDSI) + "_ISK"));
  lv(t, {});  // sid
  lv(t, K);
  t.insert(t.end(), msgA.begin(), msgA.end());
  t.insert(t.end(), msgB.begin(), msgB.end());
  auto isk = sha512(t);
  sodium_memzero(K.data(), K.size());

  Key key;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once; freeing null
  // does nothing.
  EVP_KDF_free(kdf);
  if (!kctx) return Fail("cpace: HKDF is not available");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, isk.data(), isk.size()),
      OSSL_PARAM_construct_end(),
  };
  const int ok = EVP_KDF_derive(kctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(kctx);
  sodium_memzero(isk.data(), isk.size());
  if (ok != 1) return Fail("cpace: HKDF failed");
  return key;
}

Scalar randomScalar() {
  Scalar y;
  crypto_core_ristretto255_scalar_random(y.data());
  return y;
}

}  // namespace

Result<Initiator> Initiator::StartWith(std::span<const uint8_t> password, const Scalar& y) {
  auto g = TRY(generator(password));
  std::array<uint8_t, 32> Y;
  // Fails when the product is the neutral element, as with a zero scalar.
  if (crypto_scalarmult_ristretto255(Y.data(), y.data(), g.data()) != 0) return Fail("cpace: bad scalar");
  Initiator in;
  in.y_ = y;
  in.msgA_ = message(Y);
  return in;
}

Result<Initiator> Initiator::Start(std::span<const uint8_t> password) {
  if (sodium_init() < 0) return Fail("cpace: libsodium did not start");
  // The library has to be started before randomScalar, which is evaluated ahead of the call to
  // StartWith.
  return StartWith(password, randomScalar());
}

Result<Key> Initiator::Finish(std::span<const uint8_t> msgB) const {
  auto Yb = TRY(point(msgB));
  return derive(y_, Yb, msgA_, msgB);
}

Result<Answer> RespondWith(std::span<const uint8_t> password, std::span<const uint8_t> msgA, const Scalar& y) {
  auto Ya = TRY(point(msgA));
  auto g = TRY(generator(password));
  std::array<uint8_t, 32> Y;
  if (crypto_scalarmult_ristretto255(Y.data(), y.data(), g.data()) != 0) return Fail("cpace: bad scalar");
  Answer a;
  a.message = message(Y);
  // The answer must be complete by now, because its bytes go into the hash as message B.
  a.key = TRY(derive(y, Ya, msgA, a.message));
  return a;
}

Result<Answer> Respond(std::span<const uint8_t> password, std::span<const uint8_t> msgA) {
  if (sodium_init() < 0) return Fail("cpace: libsodium did not start");
  return RespondWith(password, msgA, randomScalar());
}

std::string Base64URL(std::span<const uint8_t> data) {
  if (sodium_init() < 0) return {};
  // The computed length includes a terminating NUL, which the resize removes: 34 bytes need 49
  // here and give 48 characters.
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_URLSAFE), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_URLSAFE);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::vector<uint8_t>> FromBase64URL(std::string_view text) {
  if (sodium_init() < 0) return Fail("cpace: libsodium did not start");
  // An upper bound with room for a partial last group: 48 characters reserve 39 bytes, and n then
  // cuts the vector to what was decoded.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t n = 0;
  const char* end = nullptr;
  // With an end pointer given, the decoder can stop at a foreign character and still report
  // success, so end is compared with the end of the text to refuse trailing bytes. No characters
  // are set to be ignored, so whitespace is refused too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_URLSAFE) != 0 ||
      end != text.data() + text.size()) {
    return Fail("illegal base64 data");
  }
  out.resize(n);
  return out;
}

}  // namespace zorv::wormhole::webwormhole::cpace
