/*
 * Keeps transfer options as JSON in the configuration folder and their secrets in a separate
 * store, along with a marker file for classic mode. WriteOptionsFile puts the secrets into the
 * current store first and then writes the file with those fields blank; ReadOptionsFile reverses
 * this, filling blank fields from the store. The default store looks up its folder on each use and
 * hands the work to a file store, which reads and rewrites its whole JSON file per change. The
 * current store is shared by the whole program and guarded by storeMu.
 */
#include "zorv/saved_options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "utils/config_dir.hpp"

namespace zorv {
namespace {

Error sysErr(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Whole-file write through a fresh descriptor with the given mode; truncates what was there.
Result<> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // The mode applies only when open creates the file; an existing one keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sysErr("open", path, errno));
  size_t off = 0;
  // write may take less than asked: with 10 bytes and 4 taken, off becomes 4 and the next round
  // offers the other 6. An interrupted call is repeated from the same place.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(sysErr("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(sysErr("close", path, errno));
  return Ok();
}

// An empty file gives "", not nullopt: load() then starts with an empty store, while
// ReadOptionsFile reports a decoding error.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class FileStore : public SecretStore {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}

  Result<> Put(const std::string& key, const std::string& value) override {
    // Must come before the lock: Delete takes mu_ itself, and a std::mutex cannot be locked twice
    // by one thread.
    if (value.empty()) return Delete(key);
    std::lock_guard lock(mu_);
    nlohmann::json j = TRY(load());
    j[key] = value;
    return save(j);
  }
  Result<std::string> Get(const std::string& key) override {
    std::lock_guard lock(mu_);
    nlohmann::json j = TRY(load());
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
  }
  Result<> Delete(const std::string& key) override {
    std::lock_guard lock(mu_);
    nlohmann::json j = TRY(load());
    // An unknown key is a success and leaves the file alone, or not yet made.
    if (!j.contains(key)) return Ok();
    j.erase(key);
    return save(j);
  }

 private:
  // Callers hold mu_ from here through save, so two changes through one store object cannot
  // overwrite each other. A damaged file is an error rather than an empty store: Put and Delete
  // then stop before save would replace it.
  Result<nlohmann::json> load() {
    auto text = readFile(path_);
    if (!text || text->empty()) return nlohmann::json::object();
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Failf("secret store {} is damaged", path_);
    return j;
  }
  Result<> save(const nlohmann::json& j) {
    // A new file next to the old one, renamed over it: a crash never leaves half a store, and
    // the secrets are never readable by others, not even for a moment.
    std::string tmp = path_ + ".tmp";
    ::unlink(tmp.c_str());
    // The unlink above makes open create the file anew, so 0600 applies even if an earlier run
    // left a .tmp with other permissions.
    TRY(writeFile(tmp, j.dump(2), 0600));
    if (::rename(tmp.c_str(), path_.c_str()) != 0) return std::unexpected(sysErr("rename", tmp, errno));
    ::chmod(path_.c_str(), 0600);
    return Ok();
  }

  std::string path_;
  std::mutex mu_;
};

// The default store follows the configuration folder of the moment (ZORV_CONFIG_DIR may change
// between tests), so it resolves its file on each use.
class ConfigDirStore : public SecretStore {
 public:
  Result<> Put(const std::string& key, const std::string& value) override {
    return TRY(store())->Put(key, value);
  }
  Result<std::string> Get(const std::string& key) override { return TRY(store())->Get(key); }
  Result<> Delete(const std::string& key) override { return TRY(store())->Delete(key); }

 private:
  Result<std::shared_ptr<SecretStore>> store() {
    std::string dir = TRY(utils::GetConfigDir(true));
    return FileSecretStore(dir + "/secrets.json");
  }
};

std::mutex storeMu;
// Gives a reference to the shared pointer itself, so callers must hold storeMu while they use it.
std::shared_ptr<SecretStore>& currentStore() {
  static std::shared_ptr<SecretStore> s = std::make_shared<ConfigDirStore>();
  return s;
}

// Returns "" in two cases: the folder lookup failed, which is logged and copied to err, or it
// succeeded with an empty name, which leaves err untouched.
std::string configFile(std::string_view name, bool create, Error* err) {
  auto dir = utils::GetConfigDir(create);
  if (!dir) {
    LOG_ERROR("{}", dir.error().text());
    if (err) *err = dir.error();
    return {};
  }
  if (dir->empty()) return {};
  return *dir + "/" + std::string(name);
}

constexpr const char* kSecretFields[] = {"SharedSecret", "RelayPassword"};

// Any name but "SharedSecret" selects RelayPassword, so a new entry in kSecretFields needs a
// branch here.
std::string& secretField(Options& o, std::string_view field) {
  return field == "SharedSecret" ? o.SharedSecret : o.RelayPassword;
}

}  // namespace

// The caller gets its own shared_ptr: a store replaced by SetSecrets meanwhile lives on until that
// caller is done.
std::shared_ptr<SecretStore> Secrets() {
  std::lock_guard lock(storeMu);
  return currentStore();
}

void SetSecrets(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(storeMu);
  currentStore() = store ? std::move(store) : std::make_shared<ConfigDirStore>();
}

std::shared_ptr<SecretStore> FileSecretStore(std::string path) {
  return std::make_shared<FileStore>(std::move(path));
}

std::string getSendConfigFile(bool create) { return configFile(kSendConfig, create, nullptr); }
std::string getClassicConfigFile(bool create) { return configFile(kClassicMarker, create, nullptr); }

Result<std::string> getReceiveConfigFile(bool create) {
  Error err;
  std::string path = configFile(kReceiveConfig, create, &err);
  // Only a failed lookup is an error; an empty path without one is passed on, which
  // ReadOptionsFile takes as nothing saved and WriteOptionsFile refuses.
  if (path.empty() && !err.text().empty()) return std::unexpected(err);
  return path;
}

bool ClassicEnabled() {
  std::string path = getClassicConfigFile(true);
  return !path.empty() && utils::Exists(path);
}

Result<> EnableClassic() {
  std::string path = getClassicConfigFile(true);
  if (path.empty()) return Fail("no configuration folder");
  return writeFile(path, "enabled", 0644);
}

Result<> DisableClassic() {
  std::string path = getClassicConfigFile(true);
  if (path.empty()) return Fail("no configuration folder");
  // A marker that is already gone counts as removed, so disabling twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sysErr("remove", path, errno));
  return Ok();
}

std::string EncodeOptions(const Options& o) {
  // With the replace handler, invalid UTF-8 in a value becomes U+FFFD instead of making dump
  // throw.
  std::string text = ToJson(o).dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
  // Keys are fixed names, so these characters can only occur inside string values.
  std::string out;
  // A lower bound only, as each escape turns one character into six: "a<b" grows from 3 to 8.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Result<> WriteOptionsFile(const std::string& path, const Options& o) {
  if (path.empty()) return Fail("no configuration folder");
  std::string file = baseName(path);
  Options copy = o;
  for (const char* field : kSecretFields) {
    std::string& value = secretField(copy, field);
    // An empty value is passed on too: the file store then deletes the old entry, which
    // ReadOptionsFile would otherwise bring back. If Put fails, the options file has not been
    // touched yet.
    TRY(Secrets()->Put(file + "/" + field, value));
    value.clear();
  }
  return writeFile(path, EncodeOptions(copy), 0644);
}

Result<std::optional<Options>> ReadOptionsFile(const std::string& path) {
  if (path.empty()) return std::optional<Options>();
  auto text = readFile(path);
  if (!text) return std::optional<Options>();
  Options o;
  try {
    o = OptionsFromJson(nlohmann::json::parse(*text));
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes the text it choked on, which may be an old clear-text secret.
    return Failf("could not decode {}: invalid JSON at byte {}", path, e.byte);
  } catch (const nlohmann::json::exception& e) {
    return Failf("could not decode {}: {}", path, e.what());
  }
  std::string file = baseName(path);
  for (const char* field : kSecretFields) {
    std::string& value = secretField(o, field);
    // A secret still present in the file is kept and the store is not asked.
    if (!value.empty()) continue;
    auto stored = Secrets()->Get(file + "/" + field);
    if (!stored) {
      // A store that fails costs only this field, which stays empty; the other options still load.
      LOG_ERROR("{}", stored.error().text());
      continue;
    }
    value = *stored;
  }
  return std::optional<Options>(std::move(o));
}

}  // namespace zorv
