// The graphical mode's writer of send.json and receive.json, so that the command line picks up
// the settings of the last graphical transfer, and the small helpers around it.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "zorv/options.hpp"

namespace zorv::app {

class Preferences;

// The preference store seen through per-call overrides: an override of the asked type wins.
using PrefOverrides = std::map<std::string, std::variant<bool, std::string>>;
struct PreferencesView {
  const Preferences& store;
  PrefOverrides overrides;
  bool Bool(const std::string& key) const;
  std::string String(const std::string& key) const;
};

// The configuration folder joined with "send.json" or "receive.json"; "" (logged) when the
// folder cannot be determined or made.
std::string getConfigFile(bool create, bool isSend);

// With the preference remember on: writes the options (code phrase dropped unless a "code"
// override names one, the relay addresses as "default" or "non-default: <address>", the relay
// password in the secret store) to the direction's file. Failures are logged only.
// overrides: {"relay": the transfer's relay address}; "relay6" may name the IPv6 relay, else the
// options' own is taken.
void saveConfig(const Preferences& p, const PrefOverrides& overrides, bool isSend, const Options& o);
// What the drivers do once a transfer's client exists: with remember on, stores the direction in
// the preference send and saves the options with the transfer's relay as override (a file that
// cannot be written is logged). The result is the preference write's.
Result<> rememberTransfer(Preferences& p, bool isSend, const Options& o);

// count decimal ports from base; base 0 means 9009, count 0 means 5.
std::vector<std::string> makePorts(int base, int count);
// The trimmed content of the file value names when it can be read, else value itself.
std::string determinePass(const std::string& value);

}  // namespace zorv::app
