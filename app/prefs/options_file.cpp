/*
 * Writes a finished set of transfer options to the options file of its direction, and prepares
 * port lists and passwords for transfers. rememberTransfer stores the direction and calls
 * saveConfig, which reads its settings through a PreferencesView, so the transfer's own relay wins
 * over a stored value. saveConfig edits a copy of the options, leaving the caller's as they were.
 * makePorts and determinePass use no preferences.
 */
#include "prefs/options_file.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "models/models.hpp"
#include "prefs/prefs.hpp"
#include "prefs/relay_defaults.hpp"
#include "base/text.hpp"
#include "zorv/saved_options.hpp"

namespace zorv::app {
namespace {

// False for empty text, so a relay given as "host:" with no port does not count as the default.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The built-in relay host, named with or without a port: the drivers complete it with the first
// of the relay ports, whichever they are.
bool isDefaultRelay(const std::string& given, const std::string& host) {
  // Without this, an empty relay would equal an empty default and be saved as "default".
  if (host.empty()) return false;
  if (given == host) return true;
  // The bracketed form serves IPv6 hosts: for host "::1", "[::1]:9009" leaves "9009", all digits,
  // and matches.
  for (const std::string& head : {host + ":", "[" + host + "]:"})
    if (given.starts_with(head) && allDigits(std::string_view(given).substr(head.size()))) return true;
  return false;
}

std::string savedRelay(const std::string& given, const std::string& host) {
  return isDefaultRelay(given, host) ? std::string("default") : "non-default: " + given;
}

}  // namespace

bool PreferencesView::Bool(const std::string& key) const {
  // An override holding the other type is passed over and the store answers.
  if (auto it = overrides.find(key); it != overrides.end())
    if (auto* b = std::get_if<bool>(&it->second)) return *b;
  return store.Bool(key);
}

std::string PreferencesView::String(const std::string& key) const {
  if (auto it = overrides.find(key); it != overrides.end())
    if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return store.String(key);
}

std::string getConfigFile(bool create, bool isSend) {
  auto dir = GetConfigDir(create);
  if (!dir) {
    LOG_ERROR("{}", dir.error().what());
    return "";
  }
  return *dir + "/" + std::string(isSend ? kSendConfig : kReceiveConfig);
}

void saveConfig(const Preferences& p, const PrefOverrides& overrides, bool isSend, const Options& o) {
  PreferencesView view{p, overrides};
  if (!view.Bool(pref::remember.name)) return;
  std::string path = getConfigFile(true, isSend);
  LOG_DEBUG("saving config file");
  Options c = o;
  // The view only decides whether the phrase stays; the phrase written is the one in the options,
  // not the override's text.
  if (view.String("code").empty()) c.SharedSecret.clear();
  c.RelayAddress = savedRelay(view.String("relay"), models::DefaultRelayAddress());
  // The IPv6 relay of the transfer itself, not the preference it may have been completed from.
  std::string relay6 = o.RelayAddress6;
  if (auto it = overrides.find(pref::relay6.name); it != overrides.end())
    if (auto* s = std::get_if<std::string>(&it->second)) relay6 = *s;
  c.RelayAddress6 = savedRelay(relay6, models::DefaultRelayAddress6());
  if (path.empty()) {
    LOG_ERROR("open : no configuration folder");
    return;
  }
  if (auto r = WriteOptionsFile(path, c); !r) {
    LOG_ERROR("{}", r.error().what());
    return;
  }
  LOG_DEBUG("wrote {}", path);
}

Result<> rememberTransfer(Preferences& p, bool isSend, const Options& o) {
  if (!p.get(pref::remember)) return {};
  // The outcome is held back rather than returned here, so a failed preference write does not keep
  // the options file from being saved.
  auto written = p.set(pref::send, isSend);
  saveConfig(p, {{"relay", o.RelayAddress}}, isSend, o);
  return written;
}

std::vector<std::string> makePorts(int base, int count) {
  if (base == 0) base = 9009;
  if (count == 0) count = 5;
  std::vector<std::string> out;
  // makePorts(0, 3) gives "9009", "9010", "9011"; a negative count gives an empty list.
  for (int i = 0; i < count; ++i) out.push_back(std::to_string(base + i));
  return out;
}

std::string determinePass(const std::string& value) {
  std::error_code ec;
  // With ec, a path that cannot be examined raises no exception and is taken as the password
  // itself, as is a folder's name.
  if (value.empty() || !std::filesystem::is_regular_file(value, ec)) return value;
  std::ifstream in(value, std::ios::binary);
  if (!in) return value;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return value;
  return std::string(TrimSpace(ss.str()));
}

}  // namespace zorv::app
