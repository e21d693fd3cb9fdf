// The session's view of the relay link and the session messages: a thin seam over the framed
// connection, the relay client, the message encoding and the key exchange, so that the session
// code reads as the protocol does.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "message/message.hpp"

namespace zorv {

namespace comm {
class Comm;
}

using Bytes = std::vector<uint8_t>;

using SessionMessage = message::Message;

// The receiver's two plain requests on a relay link: its addresses wanted, and the path that
// runs the session.
inline const std::string kIPRequest = "ips?";
inline const std::string kHandshakeRequest = "handshake";

// Compressed, and encrypted when key is not empty (an empty key means the exchange is not over).
Result<Bytes> EncodeMessage(const Bytes& key, const SessionMessage& m);
Result<SessionMessage> DecodeMessage(const Bytes& key, std::span<const uint8_t> payload);

// One party of a password-authenticated key exchange.
class LanPake {
 public:
  static Result<std::unique_ptr<LanPake>> Make(std::string_view password, int role, std::string_view curve);
  virtual ~LanPake() = default;
  virtual Bytes Message() const = 0;
  virtual Result<> Update(std::span<const uint8_t> peerMessage) = 0;
  virtual Result<Bytes> SessionKey() const = 0;
};

struct RelayLink {
  std::shared_ptr<comm::Comm> comm;  // may be set also when the handshake failed
  std::string banner;
  std::string externalIP;
};

Result<RelayLink> DialRelay(const std::string& address, const std::string& password, const std::string& room,
                            std::chrono::milliseconds dialLimit, RelayLink* partial = nullptr);
Result<> PingRelay(const std::string& address);
// Serves one relay until ctx ends; onListening, when given, runs once it accepts connections.
Result<> RunRelay(const Ctx& ctx, const std::string& level, const std::string& host, const std::string& port,
                  const std::string& password, const std::string& banner,
                  std::function<void()> onListening = {});

Result<> WriteFrame(comm::Comm& c, std::span<const uint8_t> payload);
Result<> WriteFrames(comm::Comm& c, std::span<const std::span<const uint8_t>> payloads);
Result<Bytes> ReadFrame(comm::Comm& c);
// Waits at most limit for the next frame to begin; "i/o timeout" otherwise, with nothing consumed.
Result<Bytes> ReadFrameWithin(comm::Comm& c, std::chrono::milliseconds limit);
void CloseComm(comm::Comm& c);

// The file's checksum by the transfer's algorithm; reads fail once ctx ends.
Result<Bytes> HashForSession(const Ctx& ctx, const std::string& path, const std::string& algorithm, bool progress);

}  // namespace zorv
