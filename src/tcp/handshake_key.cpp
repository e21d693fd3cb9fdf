/*
 * Picks the handshake key on each call from an override or a process-wide default, under one
 * mutex.
 */
#include "tcp/handshake_key.hpp"

#include <cstdlib>
#include <mutex>

#include "pake/constants.hpp"

namespace zorv::tcp {
namespace {

std::mutex keyMu;
std::string keyOverride;

const std::string& defaultKey() {
  static const std::string key = [] {
    const char* env = std::getenv("ZORV_RELAY_KEY");
    return env && *env ? std::string(env) : std::string(pake::kRelayHandshakeKey);
  }();
  return key;
}

}  // namespace

std::string RelayHandshakeKey() {
  std::lock_guard lock(keyMu);
  // The result is copied before the lock is released, so a later setter cannot alter it.
  return keyOverride.empty() ? defaultKey() : keyOverride;
}

void SetRelayHandshakeKey(std::string key) {
  std::lock_guard lock(keyMu);
  keyOverride = std::move(key);
}

}  // namespace zorv::tcp
