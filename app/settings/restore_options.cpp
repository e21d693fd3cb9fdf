/*
 * Lets the GUI take over the options saved by the command line and give the earlier preferences
 * back afterwards. kFields ties each preference key to a GuiPrefsData field, and both copy
 * directions loop over it. Ticking the box makes RestoreMode::handle store a snapshot, load the
 * options file into the preferences and lock the given widgets; unticking unlocks them and writes
 * the snapshot back. attach keeps the checkbox and the restore preference in step both ways.
 */
#include "settings/restore_options.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QCheckBox>
#include <QPointer>

#include "base/system.hpp"
#include "widgets/accordion.hpp"
#include "base/log.hpp"
#include "models/models.hpp"
#include "prefs/options_file.hpp"
#include "prefs/prefs.hpp"
#include "widgets/toast.hpp"
#include "widgets/widget_state.hpp"
#include "zorv/saved_options.hpp"

namespace zorv::app {
namespace {

// Each field with the preference it mirrors, in declaration order.
using StringField = std::string GuiPrefsData::*;
using BoolField = bool GuiPrefsData::*;
// The alternative held by field also says whether the preference is a string or a bool;
// restoreBindings derives isBool from it.
struct FieldTag {
  const char* tag;
  std::variant<StringField, BoolField> field;
};
// A preference missing here is neither saved, overwritten nor put back by restore mode.
const FieldTag kFields[] = {
    {pref::relayAddress, &GuiPrefsData::RelayAddress}, {pref::relay6, &GuiPrefsData::RelayAddress6},
    {pref::relayPorts, &GuiPrefsData::RelayPorts},     {pref::relayPassword, &GuiPrefsData::RelayPassword},
    {pref::disableLocal, &GuiPrefsData::DisableLocal}, {pref::forceLocal, &GuiPrefsData::OnlyLocal},
    {pref::pakeCurve, &GuiPrefsData::Curve},           {pref::zorvHash, &GuiPrefsData::HashAlgorithm},
    {pref::git, &GuiPrefsData::GitIgnore},              {pref::overwrite, &GuiPrefsData::Overwrite},
};

constexpr std::string_view kNonDefault = "non-default: ";

// Turns the saved form of an address into a plain one: "default" becomes defaultHost,
// "non-default: relay1" becomes "relay1", and other text passes unchanged.
std::string restoredAddress(std::string address, const std::string& defaultHost) {
  if (address == "default") address = defaultHost;
  if (address.starts_with(kNonDefault)) address.erase(0, kNonDefault.size());
  return address;
}

// {"9009", "9010"} gives "9009,9010"; an empty list gives an empty string.
std::string joinPorts(const std::vector<std::string>& ports) {
  std::string out;
  for (const auto& p : ports) out += (out.empty() ? "" : ",") + p;
  return out;
}

void refreshAccordion() {
  if (auto* acc = settingsAccordion()) acc->update();
}

}  // namespace

std::variant<std::string, bool> PrefBinding::get() const {
  if (isBool) return store->Bool(key);
  return isSecretKey(key) ? store->Secret(key) : store->String(key);
}

// Goes by the type held in v, not by isBool, so the caller must pass the type that fits the key.
// Secret keys take the same separate route as in get, or a value written here would not be read
// back.
Result<> PrefBinding::set(const std::variant<std::string, bool>& v) const {
  if (const bool* b = std::get_if<bool>(&v)) return store->SetBool(key, *b);
  const auto& s = std::get<std::string>(v);
  return isSecretKey(key) ? store->SetSecret(key, s) : store->SetString(key, s);
}

// Each binding keeps a plain pointer to p, so p must outlive the map.
RestoreBindings restoreBindings(Preferences& p) {
  RestoreBindings map;
  for (const auto& f : kFields)
    map[f.tag] = PrefBinding{&p, f.tag, std::holds_alternative<BoolField>(f.field)};
  return map;
}

// A key missing from the map, or a value of the wrong type, leaves the field at its GuiPrefsData
// default.
GuiPrefsData saveBindingsToStruct(const RestoreBindings& map) {
  GuiPrefsData data;
  for (const auto& f : kFields) {
    auto it = map.find(f.tag);
    if (it == map.end()) continue;
    auto value = it->second.get();
    if (auto* sf = std::get_if<StringField>(&f.field)) {
      if (auto* s = std::get_if<std::string>(&value)) data.*(*sf) = *s;
      else LOG_ERROR("Failed to get value for binding '{}'", f.tag);
    } else {
      if (auto* b = std::get_if<bool>(&value)) data.*std::get<BoolField>(f.field) = *b;
      else LOG_ERROR("Failed to get value for binding '{}'", f.tag);
    }
  }
  return data;
}

// A refused write does not stop the loop: the remaining fields are still written and the outcome
// is collected in writes.
Result<> applyStructToBindings(const RestoreBindings& map, const GuiPrefsData& data) {
  Writes writes;
  for (const auto& f : kFields) {
    auto it = map.find(f.tag);
    if (it == map.end()) continue;
    if (auto* sf = std::get_if<StringField>(&f.field)) writes += it->second.set(data.*(*sf));
    else writes += it->second.set(data.*std::get<BoolField>(f.field));
  }
  return writes.result();
}

Result<GuiPrefsData> guiPrefsFromOptionsFile(const std::string& path) {
  // The reader below only says "not there"; the user is told why the file cannot be read.
  if (Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); !fd.valid()) {
    return std::unexpected(SysError("open", path, errno));
  }
  auto read = ReadOptionsFile(path);
  if (!read) return std::unexpected(read.error());
  if (!*read) return Failf("read {}: cannot be read", path);
  const Options& o = **read;
  GuiPrefsData d;
  d.RelayAddress = restoredAddress(o.RelayAddress, models::DefaultRelayAddress());
  d.RelayAddress6 = restoredAddress(o.RelayAddress6, models::DefaultRelayAddress6());
  d.RelayPorts = joinPorts(o.RelayPorts);
  d.RelayPassword = o.RelayPassword;
  d.DisableLocal = o.DisableLocal;
  d.OnlyLocal = o.OnlyLocal;
  d.Curve = o.Curve;
  d.HashAlgorithm = o.HashAlgorithm;
  d.GitIgnore = o.GitIgnore;
  d.Overwrite = o.Overwrite;
  return d;
}

// An error means the file could not be read and no preference was touched, because TRY returns
// before the first write. Refused writes are reported through writes instead, so handle can tell
// "nothing applied" from "applied but not stored".
Result<> loadAndApplyCliOptionsToBindings(const RestoreBindings& map, bool send, Writes* writes) {
  GuiPrefsData data = TRY(guiPrefsFromOptionsFile(getConfigFile(false, send)));
  auto written = applyStructToBindings(map, data);
  if (writes) *writes += written;
  return Ok();
}

RestoreMode::RestoreMode(Preferences& p, QWidget* window, std::vector<QWidget*> locked)
    : prefs_(p), window_(window), locked_(std::move(locked)), map_(restoreBindings(p)) {}

void RestoreMode::handle(bool on) {
  if (on) {
    reportUnstored(window_, prefs_.set(pref::restore, true));
    // Must come before the load, which overwrites these same preferences.
    snapshot_ = saveBindingsToStruct(map_);
    taken_ = true;
    Writes writes;
    if (auto r = loadAndApplyCliOptionsToBindings(map_, prefs_.get(pref::send), &writes); !r) {
      LOG_ERROR("Failed to load settings: {}", r.error().text());
      if (window_) showToast(window_, QString::fromStdString(r.error().text()));
      // Nothing was applied: unticking must not write the snapshot back over the same values.
      failing_ = true;
      reportUnstored(window_, prefs_.set(pref::restore, false));
      failing_ = false;
      allEnabled(true, locked_);
      return;
    }
    // The values apply for this process even where the store refused them: say so.
    reportUnstored(window_, writes.result());
    // Locked after the restored values are in: an edit of a locked entry puts back those.
    allEnabled(false, locked_);
    refreshAccordion();
    return;
  }
  reportUnstored(window_, prefs_.set(pref::restore, false));
  allEnabled(true, locked_);
  refreshAccordion();
  // taken_ is still false when the box was already ticked at start-up: no snapshot exists, so the
  // current values stay rather than being replaced by defaults.
  if (!taken_ || failing_) return;
  reportUnstored(window_, applyStructToBindings(map_, snapshot_));
  LOG_INFO("GUI settings restored");
}

void RestoreMode::attach(const std::shared_ptr<RestoreMode>& mode, QCheckBox* check) {
  // Set before toggled is connected, so showing the stored state does not run handle and load the
  // file again.
  check->setChecked(mode->prefs_.get(pref::restore));
  // The connection shares ownership of mode, keeping it alive as long as the checkbox.
  QObject::connect(check, &QCheckBox::toggled, check, [mode](bool on) { mode->handle(on); });
  Preferences& p = mode->prefs_;
  QPointer<QCheckBox> guard(check);
  int id = p.Listen(pref::restore, [guard, &p](const std::string&) {
    // Writes of this Part run on the GUI thread; the check follows at once.
    if (guard && guard->isChecked() != p.get(pref::restore)) guard->setChecked(p.get(pref::restore));
  });
  // The listener goes with the checkbox; p is held by reference here and must still exist at that
  // point.
  QObject::connect(check, &QObject::destroyed, [&p, id] { p.Unlisten(id); });
}

}  // namespace zorv::app
