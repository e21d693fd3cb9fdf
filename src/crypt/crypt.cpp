/*
 * Stretches a passphrase into a key with PBKDF2, and seals or opens byte strings with AES-GCM
 * through OpenSSL. Encrypt and Decrypt wrap the Into forms, which size the buffer; opening then
 * goes through DecryptTo. The key's length picks the cipher, a per-thread context takes key and
 * nonce, the body is streamed through it, and the tag is made or checked last. What carries over
 * between calls is the fetched ciphers and each thread's two contexts.
 */
#include "crypt/crypt.hpp"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypt/random.hpp"

namespace zorv::crypt {
namespace {

// Fetched once: an implicit fetch on every init costs a provider lookup per 32 KiB chunk.
const EVP_CIPHER* gcmCipher(size_t keySize) {
  // Initialised once even when several threads arrive together, and not freed here, so the kept
  // contexts may go on comparing these pointers.
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (keySize) {
    case 16: return aes128;
    case 24: return aes192;
    case 32: return aes256;
    default: return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Two contexts per thread (sealing, opening), each keeping the schedule of the last key it was
// given: a call with the same key sets only the nonce, which is a third of the cost of a full
// set-up and most of sealing a small message. The data threads seal chunks in parallel.
class KeyedCtx {
 public:
  explicit KeyedCtx(bool encrypt) : encrypt_(encrypt), ctx_(EVP_CIPHER_CTX_new()) {}
  ~KeyedCtx() { OPENSSL_cleanse(key_, sizeof key_); }

  // The context ready for this key and nonce, or null when OpenSSL refused.
  EVP_CIPHER_CTX* Start(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* nonce) {
    if (!ctx_) return nullptr;
    // The length test comes before the comparison, so exactly keyLen_ bytes are read on both
    // sides. CRYPTO_memcmp takes the same time wherever the keys differ.
    const bool same = ready_ && cipher == cipher_ && key.size() == keyLen_ && CRYPTO_memcmp(key.data(), key_, keyLen_) == 0;
    auto init = encrypt_ ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
    if (same) {
      // A null cipher and key leave the ones already set in place.
      if (init(ctx_.get(), nullptr, nullptr, nonce, nullptr) == 1) return ctx_.get();
    } else if (key.size() <= sizeof key_ && init(ctx_.get(), cipher, key.data(), nonce, nullptr) == 1) {
      // Recorded only once OpenSSL has accepted them, so the next call compares with what the
      // context really holds.
      cipher_ = cipher;
      keyLen_ = key.size();
      std::copy(key.begin(), key.end(), key_);
      ready_ = true;
      return ctx_.get();
    }
    // A failed init may leave the context half set: the next call does a full set-up even for the
    // same key.
    ready_ = false;
    return nullptr;
  }

 private:
  bool encrypt_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  bool ready_ = false;
  const EVP_CIPHER* cipher_ = nullptr;
  uint8_t key_[32] = {};
  size_t keyLen_ = 0;
};

EVP_CIPHER_CTX* startSealing(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* nonce) {
  // The context stays owned by this thread's KeyedCtx: callers don't free it, and the next sealing
  // on the thread sets it up anew.
  thread_local KeyedCtx ctx(true);
  return ctx.Start(cipher, key, nonce);
}

EVP_CIPHER_CTX* startOpening(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* nonce) {
  thread_local KeyedCtx ctx(false);
  return ctx.Start(cipher, key, nonce);
}

// Reports the oldest queued error and drops the rest, so a later failure on this thread isn't
// blamed on a leftover.
Error opensslError(std::string_view what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return Error(fmt::format("{}: {}", what, buf));
}

// EVP takes int lengths; feed larger inputs in pieces.
template <class Fn>
bool updateAll(Fn update, EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t n) {
  // 1 GiB fits an int: 2.5 GiB goes as pieces of 1, 1 and 0.5 GiB. Empty input makes no update
  // call.
  constexpr size_t kPiece = size_t{1} << 30;
  while (n > 0) {
    int piece = static_cast<int>(std::min(n, kPiece));
    int written = 0;
    if (update(ctx, out, &written, in, piece) != 1) return false;
    out += written;
    in += piece;
    n -= static_cast<size_t>(piece);
  }
  return true;
}

}  // namespace

Result<KeyAndSalt> New(std::span<const uint8_t> passphrase, std::optional<std::span<const uint8_t>> salt) {
  if (passphrase.empty()) return Fail(std::string(kErrEmptyPassphrase));
  KeyAndSalt out;
  if (salt) {
    out.salt.assign(salt->begin(), salt->end());
  } else {
    out.salt.resize(kSaltSize);
    // Needs no check: it returns only with the salt filled.
    FillRandom(out.salt, "can't get random salt");
  }
  out.key.resize(kKeySize);
  static const uint8_t kNoSalt = 0;  // OpenSSL wants a pointer even for an empty salt
  const uint8_t* saltPtr = out.salt.empty() ? &kNoSalt : out.salt.data();
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(passphrase.data()), static_cast<int>(passphrase.size()),
                        saltPtr, static_cast<int>(out.salt.size()), kIterations, EVP_sha256(),
                        static_cast<int>(kKeySize), out.key.data()) != 1) {
    return std::unexpected(opensslError("pbkdf2"));
  }
  return out;
}

Result<> EncryptInto(std::span<const uint8_t> plaintext, std::span<const uint8_t> key, Bytes& out) {
  const EVP_CIPHER* cipher = gcmCipher(key.size());
  if (!cipher) return Failf("invalid key size {}", key.size());

  // 100 bytes of plaintext give 128: nonce at 0 to 11, ciphertext at 12 to 111, tag at 112 to 127.
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  FillNonce(std::span(out.data(), kNonceSize));

  EVP_CIPHER_CTX* ctx = startSealing(cipher, key, out.data());
  if (!ctx) return std::unexpected(opensslError("cipher setup"));
  int tail = 0;
  // The tag exists only after the final step, so the order is fixed. That step writes no bytes in
  // GCM, so its pointer may be where the tag goes.
  if (!updateAll(EVP_EncryptUpdate, ctx, out.data() + kNonceSize, plaintext.data(), plaintext.size()) ||
      EVP_EncryptFinal_ex(ctx, out.data() + kNonceSize + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plaintext.size()) != 1) {
    return std::unexpected(opensslError("seal"));
  }
  return Ok();
}

Result<Bytes> Encrypt(std::span<const uint8_t> plaintext, std::span<const uint8_t> key) {
  Bytes out;
  TRY(EncryptInto(plaintext, key, out));
  return out;
}

Result<> DecryptTo(std::span<const uint8_t> data, std::span<const uint8_t> key, std::span<uint8_t> out) {
  // Up to 12 bytes fail here and 13 to 27 fail below as unauthenticated, but a bad key size is
  // reported before the latter.
  if (data.size() < kNonceSize + 1) return Fail(std::string(kErrIncorrectPassphrase));
  const EVP_CIPHER* cipher = gcmCipher(key.size());
  if (!cipher) return Failf("invalid key size {}", key.size());
  if (data.size() < kNonceSize + kTagSize) return Fail(std::string(kAuthFailed));

  // Can't wrap after the checks above; 28 bytes give 0, an empty plaintext whose tag is still
  // verified.
  const size_t n = data.size() - kNonceSize - kTagSize;
  if (out.size() < n) return Failf("no room for {} bytes", n);
  const uint8_t* body = data.data() + kNonceSize;
  EVP_CIPHER_CTX* ctx = startOpening(cipher, key, data.data());
  if (!ctx) return std::unexpected(opensslError("cipher setup"));
  // OpenSSL only reads the tag through a non-const pointer.
  uint8_t tag[kTagSize];
  std::copy_n(body + n, kTagSize, tag);
  uint8_t scratch[kTagSize];  // GCM's final step writes nothing, but wants somewhere to
  int tail = 0;
  // The tag must be set before the final step, which compares it. Plaintext is already in out by
  // then, so a caller must not use it unless this returns Ok.
  if (!updateAll(EVP_DecryptUpdate, ctx, out.data(), body, n) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, scratch, &tail) != 1) {
    ERR_clear_error();
    return Fail(std::string(kAuthFailed));
  }
  return Ok();
}

Result<> DecryptInto(std::span<const uint8_t> data, std::span<const uint8_t> key, Bytes& out) {
  // Data too short for a nonce and tag gives size 0, and DecryptTo then reports the error.
  out.resize(OpenedSize(data.size()));
  return DecryptTo(data, key, out);
}

Result<Bytes> Decrypt(std::span<const uint8_t> data, std::span<const uint8_t> key) {
  Bytes out;
  TRY(DecryptInto(data, key, out));
  return out;
}

}  // namespace zorv::crypt
