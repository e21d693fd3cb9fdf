/*
 * Merges command-line values with saved settings. SharedOptions reads the values first; a load
 * function then overwrites fields whose flags are unset, so an explicit flag wins over the file.
 * Saving starts from the finished Options but rebuilds both relay fields from the command-line
 * values, marking each as default or non-default. Loading takes a relay only when it carries the
 * non-default mark, so a saved default follows the program's current one.
 */
#include "cli/remember.hpp"
#include "base/text.hpp"

#include "base/log.hpp"
#include "models/models.hpp"
#include "zorv/saved_options.hpp"

namespace zorv::cli {
namespace {

constexpr std::string_view kNonDefault = "non-default:";

// With a default of "a:9009", a given "b:9009" is kept as "non-default: b:9009". An empty value
// that differs from the default keeps just the prefix and loads back as an empty address.
std::string savedRelay(const std::string& given, const std::string& def) {
  return given == def ? std::string("default") : "non-default: " + given;
}

void applyRelays(const Values& v, const Options& saved, Options& o) {
  if (!v.IsSet("relay") && saved.RelayAddress.starts_with(kNonDefault)) {
    // The prefix ends at its colon, so the space after it is left for TrimSpace to remove.
    o.RelayAddress = TrimSpace(std::string_view(saved.RelayAddress).substr(kNonDefault.size()));
  }
  if (!v.IsSet("relay6") && saved.RelayAddress6.starts_with(kNonDefault)) {
    o.RelayAddress6 = TrimSpace(std::string_view(saved.RelayAddress6).substr(kNonDefault.size()));
  }
}

// The relay fields as the files keep them: which relay the user asked for, not what the relay
// choice left of it.
Options forFile(const Values& v, const Options& o) {
  Options c = o;
  c.RelayAddress = savedRelay(v.String("relay"), models::DefaultRelayAddress());
  c.RelayAddress6 = savedRelay(v.String("relay6"), models::DefaultRelayAddress6());
  return c;
}

// A read error is logged and still returned, so the TRY in the callers ends the run. An empty
// optional is a success with nothing to apply.
Result<std::optional<Options>> load(const std::string& path) {
  auto saved = ReadOptionsFile(path);
  if (!saved) LOG_ERROR("{}", saved.error().text());
  return saved;
}

}  // namespace

void ChooseRelay(const Values& v, Options& o) {
  std::string relay = v.String("relay");
  std::string relay6 = v.String("relay6");
  // Both tests read v, not o, so clearing one address cannot sway the other test. When both relays
  // are non-default, only the second test holds and the IPv4 relay stays.
  if (relay == models::DefaultRelayAddress() && relay6 != models::DefaultRelayAddress6()) {
    o.RelayAddress.clear();
  }
  if (relay != models::DefaultRelayAddress()) o.RelayAddress6.clear();
}

Options SharedOptions(const Values& v) {
  Options o;
  o.Debug = v.Bool("debug");
  o.NoPrompt = v.Bool("yes");
  o.RelayAddress = v.String("relay");
  o.RelayAddress6 = v.String("relay6");
  o.Stdout = v.Bool("stdout");
  o.OnlyLocal = v.Bool("local");
  o.Ask = v.Bool("ask");
  o.RelayPassword = DeterminePass(v);
  o.Overwrite = v.Bool("overwrite");
  o.Curve = v.String("curve");
  o.MulticastAddress = v.String("multicast");
  o.Quiet = v.Bool("quiet");
  o.DisableClipboard = v.Bool("disable-clipboard");
  o.ExtendedClipboard = v.Bool("extended-clipboard");
  // Must follow the two relay assignments above, since it clears one of those fields.
  ChooseRelay(v, o);
  return o;
}

Result<> LoadSendConfig(const Values& v, Options& o) {
  std::optional<Options> saved = TRY(load(getSendConfigFile(false)));
  if (!saved) return Ok();
  const Options& s = *saved;
  if (!v.IsSet("no-local")) o.DisableLocal = s.DisableLocal;
  // Either flag counts as a choice of ports: the saved list combines the two and cannot be merged
  // with just one of them.
  if (!v.IsSet("port") && !v.IsSet("transfers") && !s.RelayPorts.empty()) o.RelayPorts = s.RelayPorts;
  if (!v.IsSet("code")) o.SharedSecret = s.SharedSecret;
  // An empty saved password counts as none, so the one from DeterminePass stays.
  if (!v.IsSet("pass") && !s.RelayPassword.empty()) o.RelayPassword = s.RelayPassword;
  if (!v.IsSet("overwrite")) o.Overwrite = s.Overwrite;
  if (!v.IsSet("curve") && !s.Curve.empty()) o.Curve = s.Curve;
  if (!v.IsSet("local")) o.OnlyLocal = s.OnlyLocal;
  if (!v.IsSet("hash")) o.HashAlgorithm = s.HashAlgorithm;
  if (!v.IsSet("git")) o.GitIgnore = s.GitIgnore;
  applyRelays(v, s, o);
  return Ok();
}

void SaveSendConfig(const Values& v, const Options& o) {
  std::string path = getSendConfigFile(true);
  LOG_DEBUG("saving config file");
  Options c = forFile(v, o);
  // A code that did not come through --code, such as a generated one, is kept out of the file, so
  // later sends do not reuse it.
  if (v.String("code").empty()) c.SharedSecret.clear();
  if (auto r = WriteOptionsFile(path, c); !r) {
    LOG_ERROR("{}", r.error().text());
    return;
  }
  LOG_DEBUG("wrote {}", path);
}

Result<> LoadReceiveConfig(const Values& v, Options& o, bool codeGiven) {
  auto path = getReceiveConfigFile(false);
  if (!path) return Ok();  // without a folder there is nothing saved
  std::optional<Options> saved = TRY(load(*path));
  if (!saved) return Ok();
  const Options& s = *saved;
  if (!v.IsSet("yes")) o.NoPrompt = s.NoPrompt;
  if (!codeGiven) o.SharedSecret = s.SharedSecret;
  if (!v.IsSet("pass") && !s.RelayPassword.empty()) o.RelayPassword = s.RelayPassword;
  if (!v.IsSet("overwrite")) o.Overwrite = s.Overwrite;
  if (!v.IsSet("curve") && !s.Curve.empty()) o.Curve = s.Curve;
  if (!v.IsSet("local")) o.OnlyLocal = s.OnlyLocal;
  applyRelays(v, s, o);
  return Ok();
}

// Unlike SaveSendConfig, this also returns a write failure, which makes ReceiveAction stop before
// it receives.
Result<> SaveReceiveConfig(const Values& v, const Options& o, const std::string& path) {
  LOG_DEBUG("saving config file");
  if (auto r = WriteOptionsFile(path, forFile(v, o)); !r) {
    LOG_ERROR("{}", r.error().text());
    return r;
  }
  LOG_DEBUG("wrote {}", path);
  return Ok();
}

}  // namespace zorv::cli
