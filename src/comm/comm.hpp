// A TCP connection that carries whole messages as frames: the 4 bytes "zorv", the payload length
// as a little-endian uint32, then the payload. Every relay connection and every connection a
// relay accepts is one of these.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/net.hpp"

namespace zorv::comm {

class FrameReader;

inline constexpr std::string_view kMagic = "zorv";
inline constexpr size_t kHeaderSize = 8;
// Largest payload a reader accepts (64 MiB); it bounds what a peer can make us allocate.
inline constexpr uint32_t kMaxPayload = 64u << 20;
// Largest payload before the other end has proved anything (the relay handshake on a relay, the
// key exchange on a client): a stranger must not make us hold megabytes per connection.
inline constexpr uint32_t kMaxPayloadUnauthenticated = 64u << 10;
inline constexpr std::chrono::milliseconds kDefaultDialLimit{std::chrono::seconds(30)};
inline constexpr std::chrono::hours kInitialDeadline{3};
inline constexpr std::chrono::milliseconds kPayloadDeadline{std::chrono::seconds(10)};

// Process-wide proxy settings for relay connections; empty means none. A value without "://"
// gets "socks5://" or "http://" put in front by the next dial, which also stores it back.
std::string Socks5ProxyURL();
void SetSocks5ProxyURL(std::string url);
std::string ConnectProxyURL();
void SetConnectProxyURL(std::string url);

// Thread safety: any number of threads may Write/Send at once (each frame goes out whole, under a
// lock); one thread at a time may Read/Receive; Close may come from any thread and ends a Read
// pending in another one.
class Comm {
 public:
  explicit Comm(net::Conn conn);
  ~Comm();
  Comm(const Comm&) = delete;
  Comm& operator=(const Comm&) = delete;

  const net::Conn& Connection() const { return connection_; }

  // Closes the connection; a failure is only logged.
  void Close();

  // Sends one frame; returns payload.size() + 8.
  Result<size_t> Write(std::span<const uint8_t> payload);
  Result<size_t> Write(std::string_view payload) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }
  Result<> Send(std::span<const uint8_t> payload);
  // Sends several frames, in order, with one write: a peer that reads them together handles
  // them with one wake-up.
  Result<> SendAll(std::span<const std::span<const uint8_t>> payloads);
  Result<> Send(std::string_view payload) {
    return Send(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }
  // Sends one frame only if it can go out within limit (waiting for other writers included); a
  // last word to a peer that stopped reading must not hold up whoever is giving up.
  Result<> SendWithin(std::span<const uint8_t> payload, std::chrono::milliseconds limit);

  // The payload of the next frame (its size is the frame's length). Waiting for a frame has no
  // time limit; its payload must arrive within PayloadDeadline() of its header.
  Result<std::vector<uint8_t>> Read();
  Result<std::vector<uint8_t>> Receive() { return Read(); }
  // As Read, but the frame must start within limit; deadlines are cleared afterwards.
  Result<std::vector<uint8_t>> ReadWithin(std::chrono::milliseconds limit);

  // From now on every read of this connection goes through one buffer (the one Frames() gives),
  // so a frame's header and payload, and often the next frame's start, take one receive call.
  // Only for a connection whose bytes are never read raw: a relay pipes them after its handshake.
  void BufferReads();
  // The buffered reader; calls BufferReads first. The same reader for the connection's life.
  FrameReader& Frames();

  // Time allowed for a frame's payload (10 s); tests shorten it.
  void SetPayloadDeadline(std::chrono::milliseconds d) { payloadDeadline_ = d; }
  std::chrono::milliseconds PayloadDeadline() const { return payloadDeadline_; }

  // Largest frame Read accepts; a longer one is refused ("message too large") and closes the
  // connection, since the stream is out of step after it. kMaxPayload unless lowered, as relays
  // and relay clients do until the other end has authenticated.
  void SetMaxPayload(uint32_t n) { maxPayload_ = n; }
  uint32_t MaxPayload() const { return maxPayload_.load(); }

  // Checks a frame length against MaxPayload; an error closes the connection.
  Result<> CheckLength(uint32_t len);

 private:
  net::Conn connection_;
  std::timed_mutex writeMu_;
  std::chrono::milliseconds payloadDeadline_ = kPayloadDeadline;
  std::atomic<uint32_t> maxPayload_{kMaxPayload};
  std::unique_ptr<FrameReader> frames_;
};

using CommPtr = std::shared_ptr<Comm>;

// Wraps an open connection and gives reads and writes 3 hours from now (until the first Read).
CommPtr New(net::Conn conn);

// Dials address ("host:port", IPv6 in brackets), through the SOCKS5 or else the HTTP CONNECT
// proxy when one is set and the address is not local. timelimit (30 s by default) bounds direct
// dials only.
Result<CommPtr> NewConnection(std::string_view address,
                              std::optional<std::chrono::milliseconds> timelimit = std::nullopt);

// Go's duration text ("30s", "300ms", "1m30s", "1.5s"), as the dial log line shows the limit.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace zorv::comm
