/*
 * Speaks the client's half of the relay protocol, either joining a room or probing with a plain
 * ping. Joining dials, agrees on a key, then exchanges password, greeting and room encrypted under
 * it, all within one time bound that is lifted on success. The sends and receives mirror the
 * relay's order and cannot be rearranged.
 */
#include "tcp/client.hpp"

#include "base/context.hpp"
#include "base/error_texts.hpp"
#include "base/log.hpp"
#include "crypt/crypt.hpp"
#include "pake/constants.hpp"
#include "pake/pake.hpp"
#include "tcp/handshake_key.hpp"

namespace zorv::tcp {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string textOf(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Rows 1 to 7 of the handshake; banner and address are filled as soon as row 5 was read.
Result<> handshake(const comm::CommPtr& c, const std::string& password, const std::string& room,
                   TCPConnection& out) {
  std::string key = RelayHandshakeKey();
  // Role 0 pairs with the relay's role 1; key and curve must match on both sides.
  auto p = TRY(pake::Init(bytesOf(key), 0, pake::kRelayCurve));
  TRY(c->Send(p.Bytes()));
  auto reply = TRY(c->Receive());
  // The busy notice arrives unencrypted in place of the key-exchange message, so it is tested
  // before Update parses the reply.
  if (textOf(reply) == kRelayBusy) {
    return Failf("{}: the relay has run out of connections; try again later", kRelayBusy);
  }
  TRY(p.Update(reply));
  auto agreed = TRY(p.SessionKey());
  // No salt is passed in; the one returned is sent on so that the relay derives the same key.
  auto derived = TRY(crypt::New(agreed));
  TRY(c->Send(derived.salt));

  LOG_DEBUG("sending password '{}'", log::Mask(password));
  TRY(c->Send(TRY(crypt::Encrypt(bytesOf(password), derived.key))));

  LOG_DEBUG("waiting for first ok");
  auto sealed = TRY(c->Receive());
  std::string greeting = textOf(TRY(crypt::Decrypt(sealed, derived.key)));
  auto sep = greeting.find("|||");
  if (sep == std::string::npos) return Failf("bad response: {}", greeting);
  out.banner = greeting.substr(0, sep);
  std::string rest = greeting.substr(sep + 3);
  // For "ok|||host:port" sep is 2 and the address starts at index 5; a further "|||" and what
  // follows it are cut off.
  out.clientAddress = rest.substr(0, rest.find("|||"));

  LOG_DEBUG("sending room; {}", room);
  TRY(c->Send(TRY(crypt::Encrypt(bytesOf(room), derived.key))));

  LOG_DEBUG("waiting for room confirmation");
  sealed = TRY(c->Receive());
  std::string answer = textOf(TRY(crypt::Decrypt(sealed, derived.key)));
  if (answer != "ok") return Failf("got bad response: {}", answer);
  LOG_DEBUG("all set");
  return Ok();
}

}  // namespace

TCPConnection ConnectToTCPServer(const std::string& address, const std::string& password,
                                 const std::string& room, std::optional<std::chrono::milliseconds> timelimit) {
  TCPConnection out;
  auto c = comm::NewConnection(address, timelimit);
  if (!c) {
    LOG_DEBUG("{}", c.error());
    out.error = std::unexpected(c.error());
    return out;
  }
  out.comm = *c;
  // Until the session's key exchange has shown who is at the other end, frames stay small.
  out.comm->SetMaxPayload(comm::kMaxPayloadUnauthenticated);
  // A server that accepts and then says nothing must not hold us for ever.
  auto bound = Context::WithTimeout(Context::Background(), kClientHandshakeLimit);
  out.comm->Connection()->BindContext(bound);
  out.error = handshake(out.comm, password, room, out);
  if (!out.error) {
    // The expired bound closes the connection under the pending call, so the resulting error is
    // replaced by a timeout.
    if (bound->Done()) out.error = Fail(std::string(net::kTimeout));
    LOG_DEBUG("{}", out.error.error());
    return out;
  }
  // Lifts the handshake bound, which must not end the session that follows.
  out.comm->Connection()->BindContext(Context::Background());
  // The handshake read no further than its own frames; from here on, one receive per frame.
  out.comm->BufferReads();
  return out;
}

Result<> PingServer(const std::string& address) {
  LOG_DEBUG("pinging {}", address);
  // The limits add up: 300 ms to connect, then 3 s for the exchange.
  auto c = comm::NewConnection(address, kPingDialLimit);
  if (!c) {
    LOG_DEBUG("{}", c.error());
    return std::unexpected(c.error());
  }
  (*c)->SetMaxPayload(comm::kMaxPayloadUnauthenticated);
  auto bound = Context::WithTimeout(Context::Background(), kPingReplyLimit);
  (*c)->Connection()->BindContext(bound);
  // Inside the lambda TRY returns only from the lambda, so Close() runs after a failed send too.
  auto answer = [&]() -> Result<std::vector<uint8_t>> {
    TRY((*c)->Send("ping"));
    return (*c)->Receive();
  }();
  (*c)->Close();
  if (!answer) {
    Error err = bound->Done() ? Error(std::string(net::kTimeout)) : answer.error();
    LOG_DEBUG("{}", err);
    return std::unexpected(err);
  }
  if (textOf(*answer) != "pong") return Fail("no pong");
  return Ok();
}

}  // namespace zorv::tcp
