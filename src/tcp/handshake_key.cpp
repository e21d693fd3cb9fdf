#include "tcp/handshake_key.hpp"

#include <mutex>

#include "pake/constants.hpp"

namespace zorv::tcp {
namespace {

std::mutex keyMu;
std::string keyOverride;

}  // namespace

std::string RelayHandshakeKey() {
  std::lock_guard lock(keyMu);
  if (keyOverride.empty()) return std::string(pake::kRelayHandshakeKey);
  return keyOverride;
}

void SetRelayHandshakeKey(std::string key) {
  std::lock_guard lock(keyMu);
  keyOverride = std::move(key);
}

}  // namespace zorv::tcp
