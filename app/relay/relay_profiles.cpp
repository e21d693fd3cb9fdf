/*
 * Keeps named sets of relay settings as a JSON list in the preferences, with each password stored
 * apart under a key made from the profile's name. Changes follow one pattern: read the whole list,
 * edit the copy, write all of it back. Applying a profile copies its fields over the live
 * settings, which the rest of the program reads. The selector row picks, saves and deletes
 * profiles and registers a refresh hook, so that a pasted link or a host pick can update it. In
 * the other direction it calls the host recheck after a pick or a save, so a served relay follows
 * the new settings.
 */
#include "relay/relay_profiles.hpp"

#include <algorithm>
#include <memory>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPointer>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "base/log.hpp"
#include "look/i18n.hpp"
#include "prefs/prefs.hpp"
#include "prefs/select_widget.hpp"
#include "look/theme.hpp"
#include "widgets/toast.hpp"
#include "base/text.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {

using json = nlohmann::ordered_json;

std::string trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// A missing key or a value that is not a string reads as "", so {"ports": 9009} gives no ports
// instead of an exception.
std::string field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Both proxy fields are left empty whatever the settings hold, so applying this profile clears
// them.
Relay defaultProfile(const Preferences& p) {
  return {"default", p.get(pref::relayAddress), p.get(pref::relay6), p.get(pref::relayPorts),
          p.Secret(pref::relayPassword), "", ""};
}

// The pointer leads into list and is invalid once an element is added or erased. Names must match
// exactly; null means none does.
Relay* findRelay(std::vector<Relay>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Relay& r) { return r.Name == name; });
  return it == list.end() ? nullptr : &*it;
}

// The six settings a profile stands for, as they are now.
Relay currentSettings(const Preferences& p) {
  return {"", p.get(pref::relayAddress), p.get(pref::relay6), p.get(pref::relayPorts), p.Secret(pref::relayPassword),
          p.get(pref::socks5), p.get(pref::connect)};
}

// A failed write does not stop the later ones, and the result is taken after all six were tried.
// Empty fields are written too and clear what was set.
Result<> applyProfile(Preferences& p, const Relay& r) {
  Writes writes;
  writes += p.set(pref::relayAddress, r.Address);
  writes += p.set(pref::relay6, r.Address6);
  writes += p.set(pref::relayPorts, r.Ports);
  writes += p.SetSecret(pref::relayPassword, r.Password);
  writes += p.set(pref::socks5, r.Socks5);
  writes += p.set(pref::connect, r.Connect);
  return writes.result();
}

}  // namespace

Result<> applyRelayProfile(const Relay& r) { return applyProfile(prefs(), r); }

// Returns the slot itself, so the same call serves to install the hook and to run it; it can be
// empty, and callers test it first.
std::function<void()>& relaySelectorRefresh() { return zorvApp().part<RelayHooks>().selectorRefresh; }

std::function<void()>& hostRecheck() { return zorvApp().part<RelayHooks>().hostRecheck; }

std::vector<Relay> getRelays(QApplication*) {
  Preferences& p = prefs();
  std::string text = p.get(pref::relayProfiles);
  nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  // Parsing with exceptions off marks bad text as discarded, and that, like missing text, gives
  // the one default profile. A valid empty array is different: it gives an empty list.
  if (text.empty() || list.is_discarded() || !list.is_array()) return {defaultProfile(p)};
  std::vector<Relay> out;
  for (const auto& o : list) {
    if (!o.is_object()) continue;
    // The key "socks4" fills Socks5, and saveRelays writes the same key; changing it on one side
    // only would lose the stored proxies.
    Relay r{field(o, "name"), field(o, "address"), field(o, "address6"), field(o, "ports"),
            field(o, "password"), field(o, "socks4"), field(o, "connect")};
    // A password in the list itself (older versions) wins; the next save moves it away.
    if (r.Password.empty()) r.Password = Preferences::ProtectedValue(relayProfileSecretKey(r.Name));
    out.push_back(std::move(r));
  }
  return out;
}

Result<> saveRelays(QApplication*, const std::vector<Relay>& list) {
  Preferences& p = prefs();
  // Passwords of profiles that are gone leave the secret store with them; one that stays there
  // is the error, once the list itself is saved.
  Writes forgotten;
  // Has to run before the list is overwritten, since the old names are known only from the stored
  // one. Profiles are matched by name, so a renamed one counts as gone and its password is stored
  // anew under the new name.
  for (const auto& old : getRelays()) {
    bool kept = std::any_of(list.begin(), list.end(), [&](const Relay& r) { return r.Name == old.Name; });
    if (!kept) forgotten += Preferences::SetProtectedValue(relayProfileSecretKey(old.Name), "");
  }
  json arr = json::array();
  for (const auto& r : list) {
    // A password that cannot be stored ends the save here, with the stored list still the old one.
    TRY(Preferences::SetProtectedValue(relayProfileSecretKey(r.Name), r.Password));
    json o = json::object();
    o["name"] = r.Name;
    o["address"] = r.Address;
    o["address6"] = r.Address6;
    o["ports"] = r.Ports;
    // Kept empty on purpose of the format: getRelays takes an empty password as the sign to look
    // in the secret store.
    o["password"] = "";
    o["socks4"] = r.Socks5;
    o["connect"] = r.Connect;
    arr.push_back(std::move(o));
  }
  TRY(p.set(pref::relayProfiles, arr.dump()));
  return forgotten.result();
}

std::string relayName(QApplication*) { return prefs().get(pref::currentRelay, "default"); }

Result<> setRelayName(QApplication*, const std::string& name) { return prefs().set(pref::currentRelay, name); }

// Stores the current relay address and ports under the name in newRelay and makes that profile the
// current one. A blank name is no error: nothing is changed, and savedAs is left untouched.
Result<> addCurrentRelay(QApplication* app, std::string* savedAs) {
  Preferences& p = prefs();
  std::string name = trimmed(p.get(pref::newRelay));
  if (name.empty()) return {};
  auto list = getRelays(app);
  std::string address = p.get(pref::relayAddress);
  // A profile of that name for another relay keeps its password and proxies for its own relay:
  // the link's settings go under the next free name ("home (2)"), or the one that has them already.
  auto keeps = [&](const Relay* r) {
    return r && r->Address != address && (!r->Password.empty() || !r->Socks5.empty() || !r->Connect.empty());
  };
  std::string wanted = name;
  // If "home" holds a password for another address, "home (2)" is tried, then "home (3)", always
  // built from the wanted name. A free name ends the search, because keeps is false for null.
  for (int n = 2; keeps(findRelay(list, name)); ++n) name = fmt::format("{} ({})", wanted, n);
  if (savedAs) *savedAs = name;
  Relay* existing = findRelay(list, name);
  // Starting from a copy lets a profile for the same address keep its password and proxies, which
  // the lines below do not set.
  Relay r = existing ? *existing : Relay{};
  r.Name = name;
  if (r.Address != address) {
    // Another relay (the profile had no password or proxies for the old one).
    r.Password.clear();
    r.Socks5.clear();
    r.Connect.clear();
  }
  r.Address = address;
  r.Address6 = p.get(pref::relay6);
  r.Ports = p.get(pref::relayPorts);
  // existing still points to its element, as nothing was added to list since it was found.
  if (existing)
    *existing = r;
  else
    list.push_back(r);
  Writes writes;
  // A failed save is logged and remembered but does not end the function: the name is still set
  // and the settings are still applied.
  auto saved = saveRelays(app, list);
  if (!saved) LOG_ERROR("{}", saved.error().what());
  writes += saved;
  writes += setRelayName(app, name);
  // The pasted link picks this profile: its settings apply.
  writes += applyProfile(p, r);
  if (auto& refresh = relaySelectorRefresh()) refresh();
  return writes.result();
}

// The asked-for name is trimmed as addCurrentRelay trims it, so " home " saved as "home" does not
// count as a different profile.
bool linkProfileKept(const std::string& named, const std::string& savedAs) { return savedAs != trimmed(named); }

std::string linkRelayNotice(const std::string& named, const std::string& savedAs) {
  // A link named a profile whose password or proxies belong to another relay.
  constexpr const char* kProfileKept = "{} keeps its password and proxies for its own relay: this link's relay is saved as {}";
  std::string text = fmt::format("{}: {}", lp("Relay"), savedAs);
  // The second line appears only when the names differ, as with "home" saved as "home (2)".
  if (linkProfileKept(named, savedAs)) text += "\n" + lpf(kProfileKept, trimmed(named), savedAs);
  return text;
}

// Cuts off the last colon and what follows if that is a number, with or without a sign:
// "alpha:9009" gives "alpha", while "alpha:" and "alpha:x" come back unchanged.
std::string cleanAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return address;
  std::string_view port = std::string_view(address).substr(colon + 1);
  if (!port.empty() && (port[0] == '+' || port[0] == '-')) port.remove_prefix(1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return address;
  return address.substr(0, colon);
}

// Both sides lose their port first, so "alpha" finds a profile for "alpha:9009". The first match
// in stored order wins; without one the result has an empty name, which chooseRelayHost tests for.
Relay getRelayByAddress(QApplication* app, const std::string& address) {
  std::string want = cleanAddress(address);
  for (const auto& r : getRelays(app))
    if (cleanAddress(r.Address) == want) return r;
  return {};
}

RelaySelector createRelaySelector(QApplication* app, QWidget* window) {
  RelaySelector out;
  auto* row = new QWidget;
  row->setObjectName("relayProfileRow");
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  auto* select = new Select(row);
  select->setObjectName("relayProfileSelect");
  select->PlaceHolder = "(Select one)";
  // The cell is as wide as two tabs' worth of text, whatever the names.
  QLabel probe("\t\t");
  select->setFixedWidth(std::max(probe.minimumSizeHint().width(), 90));
  auto* del = new QPushButton(themeIcon("delete"), "", row);
  del->setObjectName("relayProfileDelete");
  auto* name = new QLineEdit(row);
  name->setObjectName("relayProfileName");
  name->setPlaceholderText(lpq("New profile"));
  auto* save = new QPushButton(themeIcon("viewRefresh"), "", row);
  save->setObjectName("relayProfileSave");
  save->setProperty("icon-name", "viewRefresh");
  box->addWidget(select);
  box->addWidget(del);
  box->addWidget(name, 1);
  box->addWidget(save);

  Preferences& p = prefs();
  // Cleared before the entry is bound to it, so a name left from an earlier session does not show
  // up in the new row.
  reportUnstored(nullptr, p.set(pref::newRelay, ""));
  bindString(name, pref::newRelay, p);

  // The lambdas outlive this function; p refers to the object behind prefs(), not to a local, so
  // capturing it by reference holds.
  auto apply = [&p](const Relay& r) { return applyProfile(p, r); };
  auto toast = [window](const QString& text) { showToast(window, text); };
  // The refresh hook can be called after this row was destroyed, and the guard turns such a call
  // into nothing.
  QPointer<Select> guard(select);
  // Shows the profiles and the current one. Only a pick of the user's (the delete button's
  // moving to another profile among them) applies one: a build of the row leaves the relay
  // settings, typed or restored, as they are.
  auto show = [app, guard](bool applyIt) {
    if (!guard) return;
    auto list = getRelays(app);
    std::vector<std::string> names;
    for (const auto& r : list) names.push_back(r.Name);
    // Only the shown names are sorted; list keeps its stored order. With "zeta" and "alpha"
    // stored, "alpha" is shown first but the fallback below picks "zeta".
    std::sort(names.begin(), names.end());
    guard->SetOptions(names);
    std::string current = relayName(app);
    // Selecting runs the choose handler, which applies the profile: only for a pick.
    auto select = [&](const std::string& name) {
      if (applyIt) {
        guard->SetSelected(name);
      } else {
        guard->Selected = name;
      }
    };
    if (findRelay(list, current)) {
      select(current);
    } else if (!list.empty()) {
      select(list.front().Name);
      // The current name pointed to no profile, as after a delete, so the fallback is stored to
      // match what the row shows.
      reportUnstored(nullptr, setRelayName(app, list.front().Name));
    } else {
      guard->Selected.clear();
    }
    guard->Refresh();
  };
  auto refresh = [show] { show(false); };

  select->OnChanged = [app, apply, guard](const std::string& chosen) {
    // Only a name still found in the freshly read list is applied; an empty or vanished one
    // changes nothing.
    if (chosen.empty()) return;
    auto list = getRelays(app);
    Relay* r = findRelay(list, chosen);
    if (!r) return;
    Writes writes;
    writes += apply(*r);
    writes += setRelayName(app, chosen);
    reportUnstored(guard, writes.result());
    // Comes after the writes, because the recheck compares the served relay with the stored
    // settings.
    if (auto& recheck = hostRecheck()) recheck();
  };

  auto onSave = [app, &p, name, refresh, toast] {
    std::string n = trimmed(name->text().toStdString());
    // A blank entry means the current profile, which is then overwritten with the settings as they
    // are now.
    if (n.empty()) n = trimmed(relayName(app));
    if (n.empty()) {
      toast(lpq("Empty name"));
      return;
    }
    auto list = getRelays(app);
    Relay now = currentSettings(p);
    now.Name = n;
    if (Relay* r = findRelay(list, n))
      *r = now;
    else
      list.push_back(now);
    // On failure the function leaves early, so the typed name stays in the entry and the current
    // profile does not change.
    if (auto e = saveRelays(app, list); !e) {
      toast(QString::fromStdString(e.error().text()));
      return;
    }
    Writes writes;
    writes += setRelayName(app, n);
    // Follows setRelayName so that the row shows the profile just saved; it applies nothing, as
    // the settings already are the profile's.
    refresh();
    name->clear();
    writes += p.set(pref::newRelay, "");
    if (writes.result())
      toast("Ok");
    else
      reportUnstored(name, writes.result());
    if (auto& recheck = hostRecheck()) recheck();
  };
  // With row as context both connections end with it, and the entry and button used inside are its
  // children.
  QObject::connect(save, &QPushButton::clicked, row, onSave);
  QObject::connect(name, &QLineEdit::returnPressed, row, onSave);

  // Shared because the handler has to remember the last accepted text from one call to the next.
  auto lastName = std::make_shared<QString>(name->text());
  setChangeHandler(name, [app, name, save, lastName](const QString& text) {
    if (isLocked(name)) {  // restore mode: the name stays as it was
      // Putting the old text back would otherwise emit a change of its own and come back into this
      // handler.
      QSignalBlocker block(name);
      name->setText(*lastName);
      return;
    }
    *lastName = text;
    std::string t = trimmed(text.toStdString());
    auto list = getRelays(app);
    // A blank entry is not fresh and gets the refresh icon, since saving then updates the current
    // profile.
    bool fresh = !t.empty() && !findRelay(list, text.toStdString());
    const char* icon = fresh ? "contentAdd" : "viewRefresh";
    save->setIcon(themeIcon(icon));
    save->setProperty("icon-name", icon);
  });

  QObject::connect(del, &QPushButton::clicked, row, [app, guard, show, toast] {
    if (!guard || guard->Selected.empty()) {
      toast(lpq("Empty name"));
      return;
    }
    auto list = getRelays(app);
    // At least one profile has to remain, so that there is one to move to after the delete.
    if (list.size() < 2) {
      toast(lpq("Last item of list"));
      return;
    }
    std::string chosen = guard->Selected;
    std::erase_if(list, [&](const Relay& r) { return r.Name == chosen; });
    if (auto e = saveRelays(app, list); !e) toast(QString::fromStdString(e.error().text()));
    // Reads the stored list again, so after a failed save the profile is still shown. After a
    // successful one the selection moves on and, being a pick, applies the profile it lands on.
    show(true);
  });

  // The newest row takes over the hook from any earlier one. The call that follows fills the row
  // for the first time without touching the settings.
  relaySelectorRefresh() = refresh;
  refresh();
  out.row = row;
  out.refresh = refresh;
  out.apply = apply;
  out.select = select;
  out.nameEntry = name;
  out.saveButton = save;
  out.deleteButton = del;
  return out;
}

}  // namespace zorv::app
