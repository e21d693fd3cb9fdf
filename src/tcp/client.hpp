// The client side of the relay protocol: join a room of a relay, or check that one answers.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "comm/comm.hpp"

namespace zorv::tcp {

struct TCPConnection {
  // Set as soon as the connection exists, also next to an error; the caller closes it.
  comm::CommPtr comm;
  // Filled once the relay's greeting was read, also when joining the room then failed.
  std::string banner;
  // This client's address as the relay sees it: "ip:port", an IPv6 address in brackets.
  std::string clientAddress;
  Result<> error;
};

// Dials the relay (timelimit bounds the connect, 30 s by default), runs the relay handshake with
// password and joins room. On success comm is positioned right after the relay's "ok": the next
// frames are keep-alives (payload 0x01) or the partner's.
TCPConnection ConnectToTCPServer(const std::string& address, const std::string& password,
                                 const std::string& room,
                                 std::optional<std::chrono::milliseconds> timelimit = std::nullopt);

// No error when the relay at address answers "ping" with "pong".
Result<> PingServer(const std::string& address);

// Bounds of the client side; the relay closes a handshake that takes longer than 30 s itself.
inline constexpr std::chrono::milliseconds kClientHandshakeLimit{std::chrono::seconds(30)};
inline constexpr std::chrono::milliseconds kPingDialLimit{300};
inline constexpr std::chrono::milliseconds kPingReplyLimit{std::chrono::seconds(3)};

}  // namespace zorv::tcp
