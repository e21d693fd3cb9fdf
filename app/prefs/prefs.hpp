// The preference store of the graphical mode: "preferences.json" in the storage root, written at
// once and atomically on every change. Secrets (the relay password, relay-profile passwords) live
// in the engine's secret store; the file holds "" in their place.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/app_state.hpp"
#include "prefs/pref_keys.hpp"

class QLineEdit;
class QCheckBox;
class QWidget;

namespace zorv::app {

inline constexpr const char* kPreferencesFile = "preferences.json";

// Keys whose values are kept in the secret store.
bool isSecretKey(const std::string& key);
// Secret-store keys, namespaced by place so that no profile name can collide with another key.
std::string preferenceSecretKey(const std::string& key);   // "preference/relay-password"
std::string relayProfileSecretKey(const std::string& name);  // "relay-profile/<name>"

class Preferences {
 public:
  using Listener = std::function<void(const std::string& key)>;

  // Loads path; a missing file is an empty store. A damaged file is moved aside to
  // "<path>.damaged" (logged) so that nothing of it is lost, and the store starts empty.
  explicit Preferences(std::string path);
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  const std::string& path() const { return path_; }
  bool Has(const std::string& key) const;

  // An absent key (or one stored with another type) reads as the zero value or the fallback.
  std::string String(const std::string& key) const { return StringWithFallback(key, ""); }
  std::string StringWithFallback(const std::string& key, const std::string& fallback) const;
  bool Bool(const std::string& key) const { return BoolWithFallback(key, false); }
  bool BoolWithFallback(const std::string& key, bool fallback) const;
  int Int(const std::string& key) const { return IntWithFallback(key, 0); }
  int IntWithFallback(const std::string& key, int fallback) const;
  std::vector<int> IntList(const std::string& key) const;

  // Each write goes to disk at once; listeners of the key run afterwards on the calling thread
  // (only when the value changed). A failed write is logged and returned; memory keeps the value.
  Result<> SetString(const std::string& key, const std::string& value);
  Result<> SetBool(const std::string& key, bool value);
  Result<> SetInt(const std::string& key, int value);
  Result<> SetIntList(const std::string& key, const std::vector<int>& value);
  Result<> Remove(const std::string& key);

  // Secret-backed reads and writes. Reading: a non-empty value in the file itself (as earlier
  // versions wrote it) first, else the protected one. Writing puts the value into the secret store
  // and "" into the file, which also moves an old clear-text value out of the file. A value the
  // store refused is the error, and is kept in memory only: until this process ends, readers see
  // what the user typed, never an older or a default one.
  std::string Secret(const std::string& key) const;
  Result<> SetSecret(const std::string& key, const std::string& value);
  // The same for any secret-store key (relay profiles use it).
  static std::string ProtectedValue(const std::string& secretKey);
  static Result<> SetProtectedValue(const std::string& secretKey, const std::string& value);

  // Typed reads and writes of the keys in pref_keys.hpp.
  template <class T>
  T get(const PrefKey<T>& key) const;
  template <class T>
  T get(const PrefKey<T>& key, const std::type_identity_t<T>& fallback) const;
  template <class T>
  Result<> set(const PrefKey<T>& key, const std::type_identity_t<T>& value);

  int Listen(const std::string& key, Listener fn);
  void Unlisten(int id);

 private:
  Result<> set(const std::string& key, nlohmann::ordered_json value);
  Result<> save(const nlohmann::ordered_json& snapshot);
  void notify(const std::string& key);

  std::string path_;
  mutable std::mutex mu_;
  std::mutex writeMu_;  // keeps writes of the file in the order of the changes
  nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
  std::map<std::string, std::string> unstored_;  // secrets the store refused, by key
  std::map<int, std::pair<std::string, Listener>> listeners_;
  int nextListener_ = 1;
};

template <class T>
T Preferences::get(const PrefKey<T>& key, const std::type_identity_t<T>& fallback) const {
  if constexpr (std::is_same_v<T, std::string>) return StringWithFallback(key.name, fallback);
  else if constexpr (std::is_same_v<T, bool>) return BoolWithFallback(key.name, fallback);
  else if constexpr (std::is_same_v<T, int>) return IntWithFallback(key.name, fallback);
  else return Has(key.name) ? IntList(key.name) : fallback;
}

template <class T>
T Preferences::get(const PrefKey<T>& key) const {
  return get(key, T{});
}

template <class T>
Result<> Preferences::set(const PrefKey<T>& key, const std::type_identity_t<T>& value) {
  if constexpr (std::is_same_v<T, std::string>) return SetString(key.name, value);
  else if constexpr (std::is_same_v<T, bool>) return SetBool(key.name, value);
  else if constexpr (std::is_same_v<T, int>) return SetInt(key.name, value);
  else return SetIntList(key.name, value);
}

// The outcome of a write. The store has logged a failure; when a user's action caused the write,
// the failure also shows as a notice in near's window. near is null for writes no user asked for
// (defaults, the resets of a build), whose failure the log alone tells.
void reportUnstored(QWidget* near, const Result<>& written);

// The outcome of several writes that belong together: the first failure, for one notice or one
// returned error (the store logs each failure as it happens).
class Writes {
 public:
  Writes& operator+=(Result<> written) {
    if (first_ && !written) first_ = std::move(written);
    return *this;
  }
  const Result<>& result() const { return first_; }

 private:
  Result<> first_;
};

// The process-wide store, opened at storageRoot()/preferences.json on first use. Tests and the
// gallery may install another (the previous one is returned so that callers can put it back).
Preferences& prefs();
std::shared_ptr<Preferences> setPrefs(std::shared_ptr<Preferences> p);

// The start defaults, in the order the first start writes them. A stored value, even "", stays.
// relayAddress and relay6 are the default relay hosts; locale the system's language tag. The
// result is the first write that failed.
Result<> writeStartDefaults(Preferences& p, const std::string& locale, const std::string& relayAddress,
                            const std::string& relay6);
// Written last in start-up, after the tab index has been checked.
Result<> writeHideLogoDefault(Preferences& p);
// The stored `lang`, or "en-US" (stored, the write's outcome added to writes) when it is no
// language tag.
std::string startLanguage(Preferences& p, Writes* writes = nullptr);
// The stored `tab`, or 0 (stored likewise) when it lies outside 0..4.
int startTab(Preferences& p, Writes* writes = nullptr);

// Two-way bindings of a widget to a key: the widget shows the stored value, every change of it
// (typed or set by the program) writes the key at once, and a change of the key from elsewhere (another bound widget) shows in the widget.
// A secret key binds through the secret store. The binding lives as long as the widget.
void bindString(QLineEdit* entry, const std::string& key, Preferences& p = prefs());
void bindBool(QCheckBox* check, const std::string& key, Preferences& p = prefs());

}  // namespace zorv::app
