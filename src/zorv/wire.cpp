/*
 * Forwards the session's relay, framing, message and key-exchange calls to the components that do
 * the work, adding only small translations on the way. An empty key becomes "no key", and a failed
 * dial can still hand its connection to the caller. Errors travel back as Result values. The key
 * that LanPake yields has the same Bytes type that EncodeMessage and DecodeMessage take.
 */
#include "zorv/wire.hpp"

#include <cstring>

#include "comm/comm.hpp"
#include "net/net.hpp"
#include "pake/pake.hpp"
#include "tcp/client.hpp"
#include "tcp/server.hpp"
#include "utils/hash.hpp"

namespace zorv {
namespace {

// Encoding and decoding both pass through here, so an empty key means the same in both directions.
message::Key keyOf(const Bytes& key) {
  if (key.empty()) return std::nullopt;
  return key;
}

// Owns the exchange's state by value and keeps its type out of the header, where callers see only
// LanPake.
class PakeParty : public LanPake {
 public:
  explicit PakeParty(pake::Pake p) : p_(std::move(p)) {}
  Bytes Message() const override { return p_.Bytes(); }
  Result<> Update(std::span<const uint8_t> peerMessage) override { return p_.Update(peerMessage); }
  Result<Bytes> SessionKey() const override { return p_.SessionKey(); }

 private:
  pake::Pake p_;
};

}  // namespace

Result<Bytes> EncodeMessage(const Bytes& key, const SessionMessage& m) { return message::Encode(keyOf(key), m); }

Result<SessionMessage> DecodeMessage(const Bytes& key, std::span<const uint8_t> payload) {
  return message::Decode(keyOf(key), payload);
}

Result<std::unique_ptr<LanPake>> LanPake::Make(std::string_view password, int role, std::string_view curve) {
  // The password's bytes are viewed in place, not copied, for this call. If Init fails, TRY
  // returns its error and no party is made.
  auto p = TRY(pake::Init(std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()), role, curve));
  return std::unique_ptr<LanPake>(std::make_unique<PakeParty>(std::move(p)));
}

Result<RelayLink> DialRelay(const std::string& address, const std::string& password, const std::string& room,
                            std::chrono::milliseconds dialLimit, RelayLink* partial) {
  auto c = tcp::ConnectToTCPServer(address, password, room, dialLimit);
  RelayLink link{c.comm, c.banner, c.clientAddress};
  // error is itself a Result, so it tests true when the dial went well. On failure partial
  // receives whatever was obtained, and closing a connection found there falls to the caller, as
  // DialFirstRelay does. On success partial is left untouched.
  if (!c.error) {
    if (partial) *partial = link;
    return std::unexpected(c.error.error());
  }
  return link;
}

Result<> PingRelay(const std::string& address) { return tcp::PingServer(address); }

Result<> RunRelay(const Ctx& ctx, const std::string& level, const std::string& host, const std::string& port,
                  const std::string& password, const std::string& banner, std::function<void()> onListening) {
  // Without a callback the plain call is enough; with one, the same banner, level and context go
  // in as options next to the listening hook, which drops its string argument.
  if (!onListening) return tcp::RunCtx(ctx, level, host, port, password, banner);
  return tcp::RunWithOptionsAsync(host, port, password,
                                  {tcp::WithBanner(banner), tcp::WithLogLevel(level), tcp::WithCtx(ctx),
                                   tcp::WithListening([f = std::move(onListening)](const std::string&) { f(); })});
}

Result<> WriteFrame(comm::Comm& c, std::span<const uint8_t> payload) { return c.Send(payload); }

Result<> WriteFrames(comm::Comm& c, std::span<const std::span<const uint8_t>> payloads) { return c.SendAll(payloads); }

Result<Bytes> ReadFrame(comm::Comm& c) { return c.Read(); }

void CloseComm(comm::Comm& c) { c.Close(); }

Result<Bytes> ReadFrameWithin(comm::Comm& c, std::chrono::milliseconds limit) { return c.ReadWithin(limit); }

Result<Bytes> HashForSession(const Ctx& ctx, const std::string& path, const std::string& algorithm, bool progress) {
  return utils::HashFileCtx(ctx, path, algorithm, progress);
}

}  // namespace zorv
