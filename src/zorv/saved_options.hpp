// Remembered transfer settings (send.json, receive.json) and the markers kept beside them in the
// configuration folder. Code phrases and relay passwords stay out of the JSON files: they go to a
// per-user secret store and the files hold "" in their place.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "zorv/options.hpp"

namespace zorv {

// Protected per-user storage for secrets: a text under a key that names its place
// ("send.json/RelayPassword"). Get gives "" for a key never stored.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<> Put(const std::string& key, const std::string& value) = 0;
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Result<> Delete(const std::string& key) = 0;
};

// The store the program uses: on Linux "secrets.json" in the configuration folder, readable and
// writable by the owner only. Tests may put another in its place.
std::shared_ptr<SecretStore> Secrets();
void SetSecrets(std::shared_ptr<SecretStore> store);
// A store in one file of the given path (made 0600 on first write).
std::shared_ptr<SecretStore> FileSecretStore(std::string path);

inline constexpr std::string_view kSendConfig = "send.json";
inline constexpr std::string_view kReceiveConfig = "receive.json";
inline constexpr std::string_view kClassicMarker = "classic_enabled";

// Configuration folder joined with the file name; "" (logged at error level) when the folder
// cannot be determined or made.
std::string getSendConfigFile(bool create);
std::string getClassicConfigFile(bool create);
Result<std::string> getReceiveConfigFile(bool create);

// Classic mode: the marker file exists (the lookup makes the configuration folder).
bool ClassicEnabled();
Result<> EnableClassic();   // writes "enabled", mode 0644
Result<> DisableClassic();  // deletes the marker

// The files' text: four-space indent, keys in field order, "<", ">" and "&" escaped, no final
// line end.
std::string EncodeOptions(const Options& o);

// Writes o to path (0644), moving SharedSecret and RelayPassword into the secret store under
// "<file name>/<field>" and writing "" in their place.
Result<> WriteOptionsFile(const std::string& path, const Options& o);
// nullopt when the file cannot be read; a decoding error is an error. Empty secrets in the file
// are filled from the secret store; a non-empty one in the file (older files) wins.
Result<std::optional<Options>> ReadOptionsFile(const std::string& path);

}  // namespace zorv
