// Every preference key of the graphical mode, with the type of its value: reads and writes go
// through these (Preferences::get and set), so a key is spelled once and always read as the type
// it was written with.
#pragma once

#include <string>
#include <vector>

namespace zorv::app {

template <class T>
struct PrefKey {
  const char* name;
  // The key as the store and the widget bindings name it.
  operator std::string() const { return name; }
  constexpr operator const char*() const { return name; }
};

namespace pref {

// The relay's host (a direct address when it starts with 0).
inline constexpr PrefKey<std::string> relayAddress{"relay-address"};
// The relay's IPv6 host.
inline constexpr PrefKey<std::string> relay6{"relay6"};
// The relay's ports, comma-separated.
inline constexpr PrefKey<std::string> relayPorts{"relay-ports"};
// The relay's password (kept in the secret store).
inline constexpr PrefKey<std::string> relayPassword{"relay-password"};
// A SOCKS5 proxy for the relay connection.
inline constexpr PrefKey<std::string> socks5{"socks5"};
// An HTTP CONNECT proxy for the relay connection.
inline constexpr PrefKey<std::string> connect{"connect"};
// The named relay profiles, a JSON array.
inline constexpr PrefKey<std::string> relayProfiles{"relay-profiles"};
// The name of the profile in use.
inline constexpr PrefKey<std::string> currentRelay{"current-relay"};
// The name typed for a new profile.
inline constexpr PrefKey<std::string> newRelay{"new-relay"};
// The code phrase (or the one-time-code secret).
inline constexpr PrefKey<std::string> secret{"secret"};
// The interface language tag.
inline constexpr PrefKey<std::string> lang{"lang"};
// The theme: system, light, dark, grey or black.
inline constexpr PrefKey<std::string> theme{"theme"};
// The font family.
inline constexpr PrefKey<std::string> font{"font"};
// The log level of the Log tab.
inline constexpr PrefKey<std::string> debugLevel{"debug-level"};
// The address the local relay serves on.
inline constexpr PrefKey<std::string> host{"host"};
// The public address lookup service.
inline constexpr PrefKey<std::string> publicIp{"public-ip"};
// The local discovery's multicast address.
inline constexpr PrefKey<std::string> multicastAddress{"multicast-address"};
// The key exchange curve.
inline constexpr PrefKey<std::string> pakeCurve{"pake-curve"};
// The file hash.
inline constexpr PrefKey<std::string> zorvHash{"zorv-hash"};
// Comma-separated path parts not to send.
inline constexpr PrefKey<std::string> exclude{"exclude"};
// The upload limit, e.g. 500k.
inline constexpr PrefKey<std::string> uploadThrottle{"upload-throttle"};
// The QR scanner to start.
inline constexpr PrefKey<std::string> scanner{"scanner"};
// The web server's host.
inline constexpr PrefKey<std::string> webdavHost{"webdav-host"};
// The web server's port.
inline constexpr PrefKey<std::string> webdavPort{"webdav-port"};
// The file-manager app a save without file pickers points to.
inline constexpr PrefKey<std::string> fileManagerPage{"file-manager-page"};
// The files failed receives stopped in, one a line: kept for a resume, listed as incomplete.
inline constexpr PrefKey<std::string> deleteFile{"DeleteFile"};

// The options file restore mode reads: send.json (on) or receive.json.
inline constexpr PrefKey<bool> send{"send"};
// Restore mode: connection settings from the options file, locked.
inline constexpr PrefKey<bool> restore{"restore"};
// Write the options file after each transfer.
inline constexpr PrefKey<bool> remember{"remember"};
// The banner is hidden.
inline constexpr PrefKey<bool> hideLogo{"hide-logo"};
// The privacy policy was accepted.
inline constexpr PrefKey<bool> privacyAccepted{"privacy-accepted"};
// The About tab looks for a newer release.
inline constexpr PrefKey<bool> checkVersion{"check-version"};
// No local relay when sending.
inline constexpr PrefKey<bool> disableLocal{"disable-local"};
// Only local connections.
inline constexpr PrefKey<bool> forceLocal{"force-local"};
// Ask the sender for their address.
inline constexpr PrefKey<bool> testing{"testing"};
// The built-in DNS resolver.
inline constexpr PrefKey<bool> internalDns{"internal-dns"};
// Received files overwrite existing ones.
inline constexpr PrefKey<bool> overwrite{"overwrite"};
// Respect .gitignore.
inline constexpr PrefKey<bool> git{"git"};
// Zip folders (mobile) or unzip received archives.
inline constexpr PrefKey<bool> zipUnzip{"zip-unzip"};
// One connection for the transfer.
inline constexpr PrefKey<bool> disableMultiplexing{"disable-multiplexing"};
// No compression.
inline constexpr PrefKey<bool> disableCompression{"disable-compression"};
// The web server uses TLS.
inline constexpr PrefKey<bool> webdavs{"webdavs"};
// One-time codes on the Send tab.
inline constexpr PrefKey<bool> totpSend{"totp-send"};
// One-time codes on the Receive tab.
inline constexpr PrefKey<bool> totpRecv{"totp-recv"};

// The selected tab, 0 to 4.
inline constexpr PrefKey<int> tab{"tab"};

// The open sections of Settings.
inline constexpr PrefKey<std::vector<int>> accordion{"accordion"};

}  // namespace pref
}  // namespace zorv::app
