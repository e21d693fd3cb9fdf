// Restore mode of the Settings tab: ten connection and transfer settings taken from the saved
// engine options (send.json or receive.json) while the "Restore" check is on, their widgets
// locked; switching it off puts back what the tab held before.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

class QCheckBox;
class QWidget;

namespace zorv::app {

class Preferences;
class Writes;

// One value of each restorable setting, in declaration order; the preference each mirrors is
// named in restore_options.cpp.
struct GuiPrefsData {
  std::string RelayAddress;   // relay-address
  std::string RelayAddress6;  // relay6
  std::string RelayPorts;     // relay-ports
  std::string RelayPassword;  // relay-password (secret store)
  bool DisableLocal = false;  // disable-local
  bool OnlyLocal = false;     // force-local
  std::string Curve;          // pake-curve
  std::string HashAlgorithm;  // zorv-hash
  bool GitIgnore = false;     // git
  bool Overwrite = false;     // overwrite
  bool operator==(const GuiPrefsData&) const = default;
};

// A preference seen as a binding: reading and writing go through the store (the secret store
// for a secret key), and a write notifies the widgets bound to the key.
struct PrefBinding {
  Preferences* store = nullptr;
  std::string key;
  bool isBool = false;
  std::variant<std::string, bool> get() const;
  Result<> set(const std::variant<std::string, bool>& v) const;
};
using RestoreBindings = std::map<std::string, PrefBinding>;

// The ten bindings of the restorable preferences.
RestoreBindings restoreBindings(Preferences& p);
GuiPrefsData saveBindingsToStruct(const RestoreBindings& map);
// The result is the first write that failed.
Result<> applyStructToBindings(const RestoreBindings& map, const GuiPrefsData& data);
// The values an options file gives: "default" addresses become the built-in relay hosts, a
// "non-default: " prefix is dropped, the ports are joined with ",". The relay password is the
// file's own when it holds one, else the one the writer put into the secret store.
Result<GuiPrefsData> guiPrefsFromOptionsFile(const std::string& path);
// Reads the file of the direction (true: send.json) and applies it: the error is the file's; the
// outcome of the writes is added to writes.
Result<> loadAndApplyCliOptionsToBindings(const RestoreBindings& map, bool send, Writes* writes = nullptr);

// The restore check's handler of one Settings build: locks the widgets and applies the file on
// true, unlocks and puts the snapshot back on false. The check follows the preference `restore`.
class RestoreMode {
 public:
  RestoreMode(Preferences& p, QWidget* window, std::vector<QWidget*> locked);
  void handle(bool on);
  // Ties the check to `restore`: every change of either runs handle once.
  static void attach(const std::shared_ptr<RestoreMode>& mode, QCheckBox* check);

 private:
  Preferences& prefs_;
  QWidget* window_;
  std::vector<QWidget*> locked_;
  RestoreBindings map_;
  GuiPrefsData snapshot_;
  bool taken_ = false;
  bool failing_ = false;
};

}  // namespace zorv::app
