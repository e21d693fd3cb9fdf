// Small helpers of the session: room and password from the code phrase, host:port handling,
// the machine identifier, the clipboard and the QR code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "zorv/wire.hpp"

namespace zorv {

// Lowercase hex SHA-256 of the first 4 bytes of the code phrase followed by "zorv".
std::string RoomNameFor(std::string_view secret);
// The key-exchange password: the code phrase from its sixth byte on.
std::string PakePassword(std::string_view secret);

// A public relay to try ("host" or "host:port") and how long its dial may take.
struct RelayCandidate {
  std::string address;
  std::chrono::milliseconds limit;
};
struct DialedRelay {
  std::string address;  // host:port as dialed, the default relay port added where none was named
  RelayLink link;
};
// Dials the candidates in order and keeps the first whose handshake succeeds; a failed attempt's
// connection is closed. beforeEach (when set) runs before every attempt and may end the search.
// Failing everywhere gives the last attempt's error, or `none` when there was no candidate.
// A short limit is there to reach the next candidate sooner; the last one, with none after it, is
// given at least kLastRelayDialLimit (on a loaded machine even a dial to loopback can take 100 ms).
inline constexpr std::chrono::milliseconds kLastRelayDialLimit{5000};
Result<DialedRelay> DialFirstRelay(const std::vector<RelayCandidate>& candidates, const std::string& password,
                                   const std::string& room, Error none,
                                   const std::function<Result<>()>& beforeEach = {});

// True when a listener on every interface (both families where possible) can take port now.
bool CanListenEverywhere(int port);

// The messages of the address exchange (key-exchange messages, the address list) are a few KiB;
// they come from anyone in the room before any key exists, so larger frames are not parsed.
inline constexpr size_t kMaxAddressExchangeMessage = 64 * 1024;

std::vector<std::string> SplitString(std::string_view s, char sep);
std::string MachineID();

std::string Hex(const std::vector<uint8_t>& bytes);
std::string Base64(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> Unbase64(std::string_view text);

// Puts text on the clipboard with the first of wl-copy, xclip, xsel found; true when one took it.
// None found is no error.
bool CopyToClipboard(const std::string& text);
// The code phrase as a QR code of half-block characters, lines and a blank line after; empty when
// the QR encoder library is missing.
std::string QrCodeText(const std::string& text);

// A file's path on the sending machine from its folder and name.
inline std::string JoinSourcePath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace zorv
