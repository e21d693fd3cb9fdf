/*
 * Classifies a relay address and turns the address and password settings into a mailbox URL and a
 * transit relay. The mode choice and the URL both rest on knownScheme, so they agree on what
 * counts as a scheme. An empty result stands for the default, and no state is kept between calls.
 */
#include "relay_settings.hpp"

#include <algorithm>
#include <cctype>

#include "base/log.hpp"
#include "models/models.hpp"

namespace zorv::wormhole::magic {

namespace {

// Only s is lowered, so prefix must already be lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(b)) == a;
         });
}

// The scheme among the four the mode rule knows ("ws", "wss", "http", "https"), or empty.
std::string_view knownScheme(std::string_view v) {
  // Matching the colon too keeps "ws" from claiming "wss:" or a host such as "wshost:80/v1". The
  // result views a literal, so it is lower case and does not depend on v's lifetime.
  for (std::string_view s : {"wss:", "ws:", "https:", "http:"}) {
    if (startsWithNoCase(v, s)) return s.substr(0, s.size() - 1);
  }
  return {};
}

}  // namespace

TunnelMode tunnelMode(std::string_view v) {
  std::string_view scheme = knownScheme(v);
  if (scheme == "ws" || scheme == "wss") return TunnelMode::MagicWormhole;
  if (scheme == "http" || scheme == "https") return TunnelMode::WebWormhole;
  return v.find("/v") != std::string_view::npos ? TunnelMode::MagicWormhole : TunnelMode::None;
}

bool isWormholeRelay(std::string_view v) { return tunnelMode(v) == TunnelMode::MagicWormhole; }

std::string resolveMailboxURL(std::string_view v) {
  std::string_view scheme = knownScheme(v);
  std::string_view rest = v.substr(scheme.empty() ? 0 : scheme.size() + 1);
  // "ws:", "ws:/" and "ws://" alone name the default server.
  if (!scheme.empty()) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return "";
  }
  // A WebWormhole address never becomes a mailbox URL ("ws://https://...").
  if (scheme == "http" || scheme == "https" || rest.find("/v") == std::string_view::npos) {
    LOG_DEBUG("wormhole mailbox={} default", "");
    return "";
  }
  LOG_DEBUG("wormhole mailbox={}", v);
  return fmt::format("{}://{}", scheme.empty() ? "ws" : scheme, rest);
}

// The built-in default password counts as unset. Other values are returned unchanged, with no
// check of their form.
std::string resolveTransit(std::string_view v) {
  if (v.empty() || v == models::DefaultRelayPassword) {
    LOG_DEBUG("wormhole transit={} default", "");
    return "";
  }
  LOG_DEBUG("wormhole transit={}", maskSecret(v));
  return std::string(v);
}

std::string maskSecret(std::string_view value) { return log::Mask(value); }

}  // namespace zorv::wormhole::magic
