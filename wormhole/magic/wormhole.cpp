/*
 * Runs the key exchange and the sealed messages that follow it over a mailbox. ClientProtocol must
 * be driven in order: WritePake creates the SPAKE2 state, ReadPake turns it into the shared key,
 * and the version and application messages need that key. Each outgoing record becomes JSON, is
 * sealed under a key for its side and phase, and travels as hex in an "add" command; incoming
 * events take the reverse path. The free functions hold the sealing and code parsing and keep no
 * state.
 */
#include "wormhole.hpp"

#include <cctype>
#include <charconv>

#include "crypt/random.hpp"

namespace zorv::wormhole::magic {

using nlohmann::json;

Bytes deriveKey(std::span<const uint8_t> key, std::string_view purpose) { return Hkdf(key, AsBytes(purpose), kKeySize); }

// Hashing side and phase first gives both a fixed length, so side "a" with phase "bc" and side
// "ab" with phase "c" cannot yield the same info. The side in it also gives the two peers
// different keys for the same phase.
Bytes derivePhaseKey(std::span<const uint8_t> sharedKey, std::string_view side, std::string_view phase) {
  Bytes info(AsBytes("wormhole:phase:").begin(), AsBytes("wormhole:phase:").end());
  Bytes s = Sha256(AsBytes(side)), p = Sha256(AsBytes(phase));
  info.insert(info.end(), s.begin(), s.end());
  info.insert(info.end(), p.begin(), p.end());
  return Hkdf(sharedKey, info, kKeySize);
}

Bytes deriveTransitKey(std::span<const uint8_t> sharedKey, std::string_view appID) {
  return deriveKey(sharedKey, std::string(appID) + "/transit-key");
}

// Secretbox must not see the same nonce twice under one key, so sealPhase draws a new one for
// every message.
Bytes RandNonce() {
  Bytes n(kNonceSize);
  crypt::FillRandom(n, "can't get random nonce");
  return n;
}

std::string jsonHexMarshal(const nlohmann::ordered_json& j) { return ToHex(AsBytes(j.dump())); }

Result<json> jsonHexUnmarshal(std::string_view hex) {
  Bytes raw = TRY(FromHex(hex));
  // The last argument turns exceptions off: malformed JSON comes back as a discarded value, tested
  // next.
  json j = json::parse(AsText(raw), nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON in message body");
  return j;
}

std::string sealPhase(std::span<const uint8_t> plaintext, std::span<const uint8_t> sharedKey, std::string_view side,
                      std::string_view phase) {
  Bytes nonce = RandNonce();
  Bytes key = derivePhaseKey(sharedKey, side, phase);
  // The nonce goes in front of the box, where openAndUnmarshal cuts it off again.
  Bytes out = nonce;
  SecretboxSealInto(out, plaintext, nonce, key);
  return ToHex(out);
}

Result<> sendEncryptedMessage(const Ctx& ctx, rendezvous::Client& mc, std::span<const uint8_t> plaintext,
                              std::span<const uint8_t> sharedKey, std::string_view side, std::string_view phase) {
  auto add = rendezvous::Client::NewCommand("add");
  add["phase"] = phase;
  add["body"] = sealPhase(plaintext, sharedKey, side, phase);
  TRY(mc.sendAndWait(ctx, std::move(add)));
  return Ok();
}

// side is the sender's, not the reader's: the key matches only if both ends derive it from the
// same side and phase.
Result<json> openAndUnmarshal(std::span<const uint8_t> sharedKey, std::string_view side, std::string_view phase,
                              std::string_view body) {
  Bytes key = derivePhaseKey(sharedKey, side, phase);
  Bytes raw = TRY(FromHex(body));
  // Taking the first kNonceSize bytes of a shorter span would be undefined. Such a body counts as
  // a failed decryption, so ReadVersion reports it as a wrong code.
  if (raw.size() < kNonceSize) return Fail(std::string(kDecryptFailed));
  std::span<const uint8_t> all(raw);
  Bytes plain = TRY(SecretboxOpen(all.subspan(kNonceSize), all.first(kNonceSize), key));
  json j = json::parse(AsText(plain), nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON in sealed message");
  return j;
}

// "4-purple-sausage" gives "4" and "+4-x" gives "+4", sign included. "12a-x" fails because parsing
// stops before the end, and 9223372036854775808 fails because it exceeds int64_t. The parsed value
// serves only as this check.
Result<std::string> nameplateFromCode(std::string_view code) {
  std::string_view first = code.substr(0, code.find('-'));
  int64_t v;
  std::string_view digits = first;
  // A leading "+" is a valid sign; a "-" cannot lead, it would have split the code.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || digits[0] == '-' || ec != std::errc() || end != digits.data() + digits.size()) return Fail("non-numeric nameplate");
  return std::string(first);
}

std::string NormalizeCode(std::string_view typed) {
  // The cast matters: std::isspace is undefined for a negative char, which a non-ASCII byte can
  // be.
  auto sep = [](char c) { return c == '-' || std::isspace(static_cast<unsigned char>(c)); };
  std::string out;
  for (size_t i = 0; i < typed.size();) {
    if (sep(typed[i])) {
      while (i < typed.size() && sep(typed[i])) ++i;
      // A dash is written only between two pieces of text, so " 7 Purple--Sausage " becomes
      // "7-Purple-Sausage".
      if (!out.empty() && i < typed.size()) out += '-';
      continue;
    }
    out += typed[i++];
  }
  // This test has to follow the joining: "7 Purple" has a numeric nameplate only once the space is
  // a dash. "My Secret" has none and ends as "my-secret".
  if (!nameplateFromCode(out)) {
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// mc is kept by reference and must outlive this object.
ClientProtocol::ClientProtocol(rendezvous::Client& mc, std::shared_ptr<rendezvous::EventChannel> events, std::string appID)
    : events_(std::move(events)), mc_(mc), side_(mc.SideID()), appID_(std::move(appID)) {}

// An event of the wrong phase is consumed, not put back, so reads must follow the order in which
// the peer's messages arrive.
Result<rendezvous::MailboxEvent> ClientProtocol::nextEvent(const Ctx& ctx, std::string_view phase) {
  auto ev = TRY(events_->Receive(ctx));
  if (!ev) return Failf("channel closed waiting for {}", phase);
  if (ev->Error) return std::unexpected(*ev->Error);
  if (ev->Phase != phase) return Failf("got unexpected phase while waiting for {}: {}", phase, ev->Phase);
  return std::move(*ev);
}

Result<> ClientProtocol::WritePake(const Ctx& ctx, std::string_view code) {
  spake_ = TRY(Spake2::Start(AsBytes(code), AsBytes(appID_)));
  nlohmann::ordered_json pake{{"pake_v1", ToHex(spake_->Message())}};
  auto add = rendezvous::Client::NewCommand("add");
  add["phase"] = "pake";
  add["body"] = jsonHexMarshal(pake);
  TRY(mc_.sendAndWait(ctx, std::move(add)));
  return Ok();
}

Result<> ClientProtocol::ReadPake(const Ctx& ctx) {
  if (!spake_) return Fail("ReadPake before WritePake");
  auto ev = TRY(nextEvent(ctx, "pake"));
  json msg = TRY(jsonHexUnmarshal(ev.Body));
  if (!msg.is_object() || !msg.contains("pake_v1") || !msg["pake_v1"].is_string()) {
    return Fail("pake message has no pake_v1 text");
  }
  Bytes m = TRY(FromHex(msg["pake_v1"].get<std::string>()));
  // The SPAKE2 state is dropped once the key exists, so a second ReadPake fails until WritePake
  // has run again.
  sharedKey_ = TRY(spake_->Finish(m));
  spake_.reset();
  return Ok();
}

Result<> ClientProtocol::WriteVersion(const Ctx& ctx) {
  if (!sharedKey_) return Fail("WriteVersion before the key exchange");
  GenericMessage v;
  v.AppVersions = true;
  std::string text = ToJson(v).dump();
  return sendEncryptedMessage(ctx, mc_, AsBytes(text), *sharedKey_, side_, "version");
}

Result<json> ClientProtocol::openAndUnmarshal(const Ctx& ctx, std::string_view phase) {
  if (!sharedKey_) return Fail("no shared key yet");
  auto ev = TRY(nextEvent(ctx, phase));
  // The key comes from the side named in the event, since the peer sealed under its own side and
  // not under side_.
  return magic::openAndUnmarshal(*sharedKey_, ev.Side, ev.Phase, ev.Body);
}

Result<> ClientProtocol::ReadVersion(const Ctx& ctx) {
  // The version is the first message sealed with the agreed key: a key exchange over two
  // different codes completes all the same, and only this message shows that they differed.
  auto v = openAndUnmarshal(ctx, "version");
  // Only a failed decryption is renamed; a closed channel or an unexpected phase keeps its own
  // error.
  if (!v && v.error().text() == kDecryptFailed) return Fail(std::string(kWrongCode));
  TRY(v);
  return Ok();
}

Result<> ClientProtocol::WriteAppData(const Ctx& ctx, const GenericMessage& msg) {
  if (!sharedKey_) return Fail("WriteAppData before the key exchange");
  // The first record goes out in phase "0", the next in "1". The key check above comes first, so a
  // call made too early uses up no number.
  std::string phase = std::to_string(phaseCounter_++);
  std::string text = ToJson(msg).dump();
  return sendEncryptedMessage(ctx, mc_, AsBytes(text), *sharedKey_, side_, phase);
}

}  // namespace zorv::wormhole::magic
