// Named relay profiles: the stored list (preference relay-profiles, passwords in the secret
// store), the current profile, and the profile row of the Settings tab's Relay section.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

class QApplication;
class QLineEdit;
class QPushButton;
class QWidget;

namespace zorv::app {

class Select;

struct Relay {
  std::string Name;
  std::string Address;
  std::string Address6;
  std::string Ports;
  std::string Password;
  std::string Socks5;
  std::string Connect;
  bool operator==(const Relay&) const = default;
};

// The stored list; a single default profile (from the relay preferences) when the preference is
// empty or no readable JSON array. "[]" gives no profiles.
std::vector<Relay> getRelays(QApplication* app = nullptr);
Result<> saveRelays(QApplication* app, const std::vector<Relay>& list);
// current-relay, "default" when never set.
std::string relayName(QApplication* app = nullptr);
Result<> setRelayName(QApplication* app, const std::string& name);

// Saves the relay settings now in the preferences as the profile named by new-relay (nothing
// when blank) and selects it. Used after a share link was pasted. A stored password never goes
// to another relay, and is never dropped: when the profile of that name has a password or proxies
// for another address, it stays as it is and the link's settings are saved as "name (2)" (or the
// first such name that is free or has this address); savedAs, when given, gets the name used.
// The result is the first write that failed.
Result<> addCurrentRelay(QApplication* app = nullptr, std::string* savedAs = nullptr);
// What a link that named the profile named and was saved as savedAs says: the relay chosen, and
// why it has another name when the profile of that name was kept. However the link arrived.
std::string linkRelayNotice(const std::string& named, const std::string& savedAs);
// Whether the link's relay went under another name than the profile it named.
bool linkProfileKept(const std::string& named, const std::string& savedAs);
// The first profile whose address equals address, both without a trailing ":port"; a profile
// with every field empty when none does.
Relay getRelayByAddress(QApplication* app, const std::string& address);
// Copies a profile into the six relay preferences (the bound entries follow); the first write
// that failed is the result.
Result<> applyRelayProfile(const Relay& r);
// The address without a trailing ":<integer>".
std::string cleanAddress(const std::string& address);

// The profile row's refresh of the latest Settings build, and the local relay's re-check of that
// build, kept by the App. GUI thread.
struct RelayHooks {
  std::function<void()> selectorRefresh;
  std::function<void()> hostRecheck;
};
std::function<void()>& relaySelectorRefresh();
std::function<void()>& hostRecheck();

struct RelaySelector {
  QWidget* row = nullptr;
  std::function<void()> refresh;              // list to select; the relay settings stay as they are
  std::function<Result<>(const Relay&)> apply;  // profile to the six relay preferences
  Select* select = nullptr;
  QLineEdit* nameEntry = nullptr;
  QPushButton* saveButton = nullptr;
  QPushButton* deleteButton = nullptr;
};
// The row works on the preferences relay-address, relay6, relay-ports, relay-password, socks5 and
// connect, to which the Settings entries are bound as well.
RelaySelector createRelaySelector(QApplication* app, QWidget* window);

}  // namespace zorv::app
