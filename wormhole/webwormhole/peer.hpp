// One WebRTC peer connection with the single data channel "data" (negotiated out of band, id 0,
// ordered and reliable) on GStreamer's webrtcbin. A GLib main loop for the pipeline's bus runs on
// a thread the peer owns. The stack's handlers never wait: candidates, messages and channel
// events are handed over under a short lock to whoever waits for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::wormhole::webwormhole {

struct IceServer {
  std::vector<std::string> urls;
  std::string username, credential, credentialType;
};

inline constexpr uint64_t kLowThreshold = 512 * 1024;

class Peer {
 public:
  // Local candidates in their standard JSON form ("candidate", "sdpMid", "sdpMLineIndex",
  // "usernameFragment"); called on a thread of the WebRTC stack, so it must not block. Once
  // OnCandidate returns, the handler it replaced is no longer running and is never called again.
  using CandidateHandler = std::function<void(std::string json)>;

  static Result<std::unique_ptr<Peer>> Make(const std::vector<IceServer>& servers);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void OnCandidate(CandidateHandler h);
  Result<std::string> CreateOffer();
  Result<std::string> CreateAnswer();
  // type is "offer" or "answer".
  Result<> SetLocalDescription(const std::string& type, const std::string& sdp);
  Result<> SetRemoteDescription(const std::string& type, const std::string& sdp);
  Result<> AddCandidate(const std::string& json);

  enum class Event { Open, Error };
  // Waits for the channel's opening or its first error (the error's text in *err); nullopt when
  // ctx ends or the timeout passes first.
  std::optional<Event> WaitChannel(const Ctx& ctx, std::chrono::milliseconds timeout, Error* err);

  // One message each. Send waits while more than 512 KiB are buffered, until the low event;
  // SendNow does not (for a last small message that must not wait behind the buffer).
  Result<> Send(std::span<const uint8_t> data);
  Result<> SendNow(std::span<const uint8_t> data);
  // The next message; "EOF" once the channel closed and every message has been read. A message
  // larger than maxSize fails the read.
  Result<std::vector<uint8_t>> Receive(size_t maxSize);
  uint64_t BufferedAmount() const;
  // Waits until everything sent has left the channel's buffer, the channel closes, the buffer has
  // not shrunk for stall, or limit passes; true when the buffer is empty.
  bool WaitDrained(std::chrono::milliseconds stall, std::chrono::milliseconds limit);

  // Whether the nominated candidate pair goes through a TURN relay.
  bool IsRelay();
  // Checks the peer's DTLS certificate against the a=fingerprint of the remote description.
  Result<> CheckFingerprint();

  // Closes the channel, then the peer connection; idempotent, wakes every waiter.
  void CloseChannel();
  void Close();

  struct Impl;

 private:
  explicit Peer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The fingerprint line "sha-256 AB:CD:..." of an SDP (media level first, then session level).
std::optional<std::pair<std::string, std::string>> SdpFingerprint(const std::string& sdp);
// "AB:CD:..." of a PEM certificate under the named hash ("sha-256" and so on).
Result<std::string> CertFingerprint(const std::string& pem, const std::string& hash);

}  // namespace zorv::wormhole::webwormhole
