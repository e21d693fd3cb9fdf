/*
 * Draws bytes from OpenSSL's generator, directly in FillRandom and through a thread-local pool in
 * FillNonce. Pools belong to one thread each and need no lock; what threads share is the fork
 * counter, which a pool compares with the generation it was filled under.
 */
#include "crypt/random.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/log.hpp"

namespace zorv::crypt {

void FillRandom(std::span<uint8_t> out, std::string_view failure) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  LOG_ERROR("{}: {}", failure, buf);
  std::exit(1);
}

namespace {

// Bumped in every forked child: a buffer filled before the fork is dropped, so parent and child
// never hand out the same bytes.
std::atomic<uint64_t> forkGeneration{0};

void registerForkHandler() {
  static const bool once = [] {
    pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)once;
}

struct NoncePool {
  std::array<uint8_t, 4096> bytes{};
  size_t used = 4096;  // everything served: empty
  uint64_t generation = 0;
  ~NoncePool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

void FillNonce(std::span<uint8_t> out) {
  thread_local NoncePool pool;
  // Comes before the first fill, so a fork after it raises the count the child sees.
  registerForkHandler();
  const uint64_t gen = forkGeneration.load(std::memory_order_relaxed);
  if (out.size() > pool.bytes.size()) {
    FillRandom(out, "can't initialize crypto");
    return;
  }
  // A new pool counts as used up, so the first call fills it. With 12-byte nonces one fill serves
  // 341, and the last 4 bytes are dropped.
  if (pool.generation != gen || pool.bytes.size() - pool.used < out.size()) {
    FillRandom(pool.bytes, "can't initialize crypto");
    pool.used = 0;
    pool.generation = gen;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
  OPENSSL_cleanse(pool.bytes.data() + pool.used, out.size());
  pool.used += out.size();
}

}  // namespace zorv::crypt
