// One accepted connection: the relay handshake, then either waiting for a partner or piping.
#include <cstring>

#include "base/error_texts.hpp"
#include "base/log.hpp"
#include "crypt/crypt.hpp"
#include "models/models.hpp"
#include "pake/constants.hpp"
#include "pake/pake.hpp"
#include "tcp/relay.hpp"

namespace zorv::tcp {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string textOf(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

inline constexpr uint8_t kKeepAlive[1] = {0x01};

}  // namespace

void Server::serve(CommPtr c) {
  const net::Conn& conn = c->Connection();
  std::string remote = conn->RemoteAddr();
  // A client gets a bounded time to join a room; a stopping relay closes it at once. The
  // connection holds its context weakly, so the bound lives here until the worker ends.
  Ctx bound = Context::WithTimeout(ctx, timings.handshake);
  conn->BindContext(bound);
  std::string room;
  auto r = clientCommunication(c, room);
  if (!r) {
    // The bound ends a handshake by closing the connection under its read; say why.
    Error err = r.error();
    if (bound->Done() && !ctx->Done() && err.contains(net::kClosed)) {
      err = Error(fmt::format("handshake not finished within {}", comm::DurationText(timings.handshake)));
    }
    LOG_DEBUG("relay-{}: {}", remote, err);
    c->Close();
    return;
  }
  switch (*r) {
    case HandshakeEnd::Ping:
      LOG_DEBUG("got ping");
      c->Close();
      return;
    case HandshakeEnd::First:
      waitForPartner(room, c);
      return;
    case HandshakeEnd::Done:
      return;
  }
}

Result<HandshakeEnd> Server::clientCommunication(const CommPtr& c, std::string& room) {
  auto p = TRY(pake::Init(bytesOf(handshakeKey), 1, pake::kRelayCurve));
  auto hello = TRY(c->Receive());
  if (textOf(hello) == "ping") {
    LOG_DEBUG("sending back pong");
    (void)c->Send("pong");
    return HandshakeEnd::Ping;
  }
  TRY(p.Update(hello));
  TRY(c->Send(p.Bytes()));
  auto agreed = TRY(p.SessionKey());

  auto salt = TRY(c->Receive());
  auto derived = TRY(crypt::New(agreed, std::span<const uint8_t>(salt)));
  const auto& key = derived.key;

  LOG_DEBUG("waiting for password");
  auto sealed = TRY(c->Receive());
  std::string given = trimSpace(textOf(TRY(crypt::Decrypt(sealed, key))));
  bool authorized = given == password;
  if (!authorized && given != models::DefaultRelayPassword) {
    auto refusal = TRY(crypt::Encrypt(bytesOf(kBadPassword), key));
    if (auto s = c->Send(refusal); !s) return FailWrap(s.error(), "send error");
    return Fail(std::string(kBadPassword));
  }

  std::string greeting = banner.empty() ? "ok" : banner;
  LOG_DEBUG("sending '{}'", greeting);
  TRY(c->Send(TRY(crypt::Encrypt(bytesOf(greeting + "|||" + c->Connection()->RemoteAddr()), key))));

  LOG_DEBUG("waiting for answer");
  sealed = TRY(c->Receive());
  room = textOf(TRY(crypt::Decrypt(sealed, key)));
  // The handshake is over: from here only a stopping relay (or the room's end) closes us.
  c->Connection()->BindContext(ctx);
  return joinRoom(c, key, room, authorized);
}

Result<HandshakeEnd> Server::joinRoom(const CommPtr& c, const std::vector<uint8_t>& key,
                                      const std::string& room, bool authorized) {
  auto ok = TRY(crypt::Encrypt(bytesOf("ok"), key));
  std::unique_lock lock(rooms.mu);
  auto it = rooms.rooms.find(room);
  // A first client that has left (its end of stream is here, its keep-alive has not failed yet)
  // is no partner: piped to it, the newcomer would lose its connection at once. Its room goes, and
  // the newcomer waits in a fresh one.
  if (it != rooms.rooms.end() && !it->second.full && it->second.first->Connection()->PeerGone()) {
    LOG_DEBUG("room {}: its first client has left; a fresh room for the newcomer", room);
    it->second.first->Close();
    rooms.rooms.erase(it);
    it = rooms.rooms.end();
  }
  if (it == rooms.rooms.end()) {
    rooms.rooms[room] = RoomInfo{c, nullptr, Clock::now(), false, authorized};
    // "ok" goes out under the lock: a partner joining now must not pipe bytes to us before it.
    c->Connection()->SetWriteDeadline(Clock::now() + timings.keepAliveWrite);
    auto sent = c->Send(ok);
    lock.unlock();
    if (!sent) {
      LOG_ERROR("{}", sent.error());
      deleteRoom(room, c);
      return std::unexpected(sent.error());
    }
    LOG_DEBUG("room {} has 1", room);
    return HandshakeEnd::First;
  }
  if (it->second.full) {
    lock.unlock();
    auto full = TRY(crypt::Encrypt(bytesOf("room full"), key));
    if (auto s = c->Send(full); !s) LOG_ERROR("{}", s.error());
    c->Close();
    return HandshakeEnd::Done;
  }
  LOG_DEBUG("room {} has 2", room);
  it->second.second = c;
  it->second.full = true;
  CommPtr first = it->second.first;
  bool firstAuthorized = it->second.firstAuthorized;
  lock.unlock();

  if (firstAuthorized || authorized) {
    if (auto s = c->Send(ok); s) {
      LOG_DEBUG("starting pipes");
      pipe(first, c);
      LOG_DEBUG("done piping");
    }
    deleteRoom(room, c);
    return HandshakeEnd::Done;
  }
  LOG_DEBUG("unauthorized: both peers use default password in room {}", room);
  auto refusal = crypt::Encrypt(bytesOf(kBadPassword), key);
  if (refusal) (void)c->Send(*refusal);
  deleteRoom(room, c);
  return Fail(std::string(kBadPassword));
}

void Server::waitForPartner(const std::string& room, const CommPtr& c) {
  for (;;) {
    std::unique_lock lock(rooms.mu);
    auto it = rooms.rooms.find(room);
    if (it == rooms.rooms.end() || it->second.first != c) {
      lock.unlock();
      LOG_DEBUG("room is gone");
      return;
    }
    if (it->second.full) {
      lock.unlock();
      LOG_DEBUG("rooms ready");
      return;
    }
    auto now = Clock::now();
    bool overdue = !it->second.firstAuthorized && now - it->second.opened > timings.unauthorizedWait;
    // Written under the lock, so no keep-alive can follow a partner's entry into the room; the
    // deadline keeps a client that stopped reading from holding the lock.
    c->Connection()->SetWriteDeadline(now + timings.keepAliveWrite);
    auto sent = c->Send(std::span<const uint8_t>(kKeepAlive));
    lock.unlock();
    if (!sent) {
      LOG_DEBUG("{}", sent.error());
      deleteRoom(room, c);
      return;
    }
    if (overdue) {
      deleteRoom(room, c);
      return;
    }
    if (ctx->WaitFor(timings.keepAlive)) {
      LOG_TRACE("check: {}", ctx->Err().value_or(Error(std::string(kContextCanceled))));
      deleteRoom(room, c);
      return;
    }
  }
}

}  // namespace zorv::tcp
