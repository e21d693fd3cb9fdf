/*
 * Picks the relay settings for a transfer and the folder for option files. A non-empty environment
 * override wins over the preference, and password and ports fall back to built-in defaults. Ports
 * are settled before the addresses are completed, because an address without a port borrows the
 * first one. The folder follows the command line's rule, or on mobile the storage root, made on
 * request.
 */
#include "prefs/relay_defaults.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <cerrno>
#include <filesystem>

#include "core/app_state.hpp"
#include "models/models.hpp"
#include "prefs/options_file.hpp"
#include "prefs/prefs.hpp"
#include "core/shell_env.hpp"
#include "base/text.hpp"
#include "utils/config_dir.hpp"

namespace zorv::app {
namespace {

const std::string& firstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// Whether the text splits into host and port the way dialers read it: "host:port" with no other
// colon in host, or "[host]:port".
bool hasPort(const std::string& s) {
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    return close != std::string::npos && close + 1 < s.size() && s[close + 1] == ':';
  }
  // A single colon means a port: "host:9009" has one, while in "fe80::1" the first and last colons
  // differ, so it has none.
  size_t colon = s.rfind(':');
  return colon != std::string::npos && s.find(':') == colon;
}

// mkdir -p where every folder made gets 0700.
Result<> makePrivateFolders(const std::string& dir) {
  std::filesystem::path path(dir);
  std::filesystem::path made;
  for (const auto& part : path) {
    made /= part;
    // For "/a/b" this tries "/", "/a" and "/a/b"; EEXIST is the normal answer for the upper ones,
    // and a folder already there keeps its mode.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      return Failf("mkdir {}: {}", made.string(), std::strerror(errno));
  }
  return Ok();
}

}  // namespace

std::string completeRelayPort(const std::string& address, const std::string& ports) {
  // recvOptions cuts a leading "0" off and puts the rest into IP, so a port added here would end
  // up in that value.
  if (address.empty() || address.starts_with('0') || hasPort(address)) return address;
  std::string first(TrimSpace(std::string_view(ports).substr(0, ports.find(','))));
  if (first.empty()) return address;
  bool bracketed = address.starts_with('[') && address.ends_with(']');
  // With ports "9009,9010", "fe80::1" and "[fe80::1]" both become "[fe80::1]:9009", and
  // "relay.lan" becomes "relay.lan:9009".
  if (address.find(':') != std::string::npos && !bracketed) return "[" + address + "]:" + first;
  return address + ":" + first;
}

RelayDefaults relayDefaults(const Preferences& p, const ShellEnv& env, bool mobile) {
  RelayDefaults d;
  d.password = firstNonEmpty(firstNonEmpty(env.envPass, p.Secret(pref::relayPassword)), models::DefaultRelayPassword);
  if (d.password != models::DefaultRelayPassword && !mobile) d.password = determinePass(d.password);
  d.address = firstNonEmpty(env.envRelay, p.get(pref::relayAddress));
  d.address6 = firstNonEmpty(env.envRelay6, p.get(pref::relay6));
  d.ports = firstNonEmpty(p.get(pref::relayPorts), kDefaultPorts);
  d.socks5 = firstNonEmpty(env.envSocks5, p.get(pref::socks5));
  d.connect = firstNonEmpty(env.envConnect, p.get(pref::connect));
  d.address = completeRelayPort(d.address, d.ports);
  d.address6 = completeRelayPort(d.address6, d.ports);
  return d;
}

RelayDefaults def(QApplication*) { return relayDefaults(prefs(), shellEnv(), shellEnv().asMobile || asMobile()); }

Result<std::string> GetConfigDir(bool create) {
  // The command line's folder, by the command line's own rule (a variable set empty is set);
  // mobile builds without either variable keep theirs in the storage folder.
  if (!asMobile() || std::getenv("ZORV_CONFIG_DIR") || std::getenv("XDG_CONFIG_HOME")) return utils::GetConfigDir(create);
  std::string dir = storageRoot();
  if (!create) return dir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return dir;
  // Only a missing folder is made; another stat failure, such as a denied parent, goes back to the
  // caller.
  if (errno != ENOENT) return Failf("stat {}: {}", dir, std::strerror(errno));
  if (auto r = makePrivateFolders(dir); !r) return std::unexpected(r.error());
  return dir;
}

}  // namespace zorv::app
