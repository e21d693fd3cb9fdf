// The Magic Wormhole client protocol over an open mailbox: SPAKE2 in the clear in phase "pake",
// then every phase ("version", "0", "1", ...) sealed with a key derived from the shared key,
// the sending side and the phase name.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "crypto.hpp"
#include "messages.hpp"
#include "rendezvous.hpp"
#include "spake2.hpp"

namespace zorv::wormhole::magic {

// HKDF-SHA256 of the shared key with info "wormhole:phase:" + SHA-256(side) + SHA-256(phase).
Bytes derivePhaseKey(std::span<const uint8_t> sharedKey, std::string_view side, std::string_view phase);
// HKDF-SHA256 of the shared key with info appID + "/transit-key".
Bytes deriveTransitKey(std::span<const uint8_t> sharedKey, std::string_view appID);
// HKDF-SHA256 of any key with a purpose text as info (the transit sub-keys).
Bytes deriveKey(std::span<const uint8_t> key, std::string_view purpose);

Bytes RandNonce();

std::string jsonHexMarshal(const nlohmann::ordered_json& j);
Result<nlohmann::json> jsonHexUnmarshal(std::string_view hex);

// Hex of nonce + secretbox of plaintext under the sender's phase key.
std::string sealPhase(std::span<const uint8_t> plaintext, std::span<const uint8_t> sharedKey, std::string_view side,
                      std::string_view phase);
Result<> sendEncryptedMessage(const Ctx& ctx, rendezvous::Client& mc, std::span<const uint8_t> plaintext,
                              std::span<const uint8_t> sharedKey, std::string_view side, std::string_view phase);
// Opens one sealed body sent by `side` in `phase` and parses its JSON.
Result<nlohmann::json> openAndUnmarshal(std::span<const uint8_t> sharedKey, std::string_view side, std::string_view phase,
                                        std::string_view body);

// The nameplate of a code: its part before the first "-" when that is a signed decimal number
// that fits 64 bits, exactly as typed; otherwise "non-numeric nameplate".
Result<std::string> nameplateFromCode(std::string_view code);
// A code as typed, the way both sides derive from it: white space around it dropped, runs of white
// space and dashes inside made one dash, and, for a code without a nameplate number (a secret of
// one's own), lower case. A numbered code keeps its case, as other clients use it verbatim.
std::string NormalizeCode(std::string_view typed);

class ClientProtocol {
 public:
  ClientProtocol(rendezvous::Client& mc, std::shared_ptr<rendezvous::EventChannel> events, std::string appID);

  Result<> WritePake(const Ctx& ctx, std::string_view code);
  Result<> ReadPake(const Ctx& ctx);
  Result<> WriteVersion(const Ctx& ctx);
  Result<> ReadVersion(const Ctx& ctx);
  // Sends the record in the next numbered phase; the number is used up even when sending fails.
  Result<> WriteAppData(const Ctx& ctx, const GenericMessage& msg);
  // Takes the next event, which must be of this phase, and opens it.
  Result<nlohmann::json> openAndUnmarshal(const Ctx& ctx, std::string_view phase);

  const std::optional<Bytes>& SharedKey() const { return sharedKey_; }
  int NextPhase() const { return phaseCounter_; }
  rendezvous::EventChannel& Events() { return *events_; }
  const std::string& Side() const { return side_; }
  const std::string& AppID() const { return appID_; }

 private:
  // The next event, checked to be of the wanted phase.
  Result<rendezvous::MailboxEvent> nextEvent(const Ctx& ctx, std::string_view phase);

  std::optional<Bytes> sharedKey_;
  int phaseCounter_ = 0;
  std::shared_ptr<rendezvous::EventChannel> events_;
  rendezvous::Client& mc_;
  std::optional<Spake2> spake_;
  std::string side_;
  std::string appID_;
};

}  // namespace zorv::wormhole::magic
