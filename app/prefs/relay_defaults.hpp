// The relay settings of one graphical transfer (environment overrides, preferences, built-in
// defaults) and the folder that keeps the engine's option files.
#pragma once

#include <string>

#include "base/error.hpp"

class QApplication;

namespace zorv::app {

class Preferences;
struct ShellEnv;

struct RelayDefaults {
  std::string password;
  std::string address;
  std::string address6;
  std::string ports;  // comma-separated
  std::string socks5;
  std::string connect;
};

// Password: ZORV_PASS, else relay-password, else the default one; any other than the default is
// read from the file it names (not on mobile paths). Addresses: ZORV_RELAY(6), else relay-address
// (relay6), completed with the first port when they have none. Ports: relay-ports, else the
// five defaults. Proxies: SOCKS5_PROXY / HTTP_PROXY, else socks5 / connect.
RelayDefaults def(QApplication* app = nullptr);
RelayDefaults relayDefaults(const Preferences& p, const ShellEnv& env, bool mobile);

// address:port for an address without a port; IPv6 text gets brackets (only when it has none).
// Empty addresses, those starting with "0" and an empty first port leave it unchanged.
std::string completeRelayPort(const std::string& address, const std::string& ports);

// ZORV_CONFIG_DIR, else $XDG_CONFIG_HOME/zorv (an empty variable counts as unset), else the
// storage root on mobile paths, else ~/.config/zorv. With create a missing folder is made (0700).
Result<std::string> GetConfigDir(bool create);

}  // namespace zorv::app
