/*
 * Turns a code into an encrypted tunnel between two peers. PrepareTunnel claims a mailbox at once
 * and returns the code to share with a function that connects later; JoinTunnel claims and
 * connects in one go. Both end in establishTunnel, which agrees on a key through the mailbox,
 * exchanges roles, settles on a relay, opens the transit connection and puts a session on top. The
 * mailbox is needed only until then and is closed on success and on failure.
 */
#include "tunnel_setup.hpp"

#include <algorithm>
#include <thread>

#include <sodium.h>

#include "relay_settings.hpp"
#include "wordlist.hpp"
#include "tunnel/plainlog.hpp"
#include "wormhole.hpp"

namespace zorv::wormhole::magic {

using nlohmann::json;

using tunnel::PlainLogf;

Result<Tunnel> NewTunnel(std::shared_ptr<CryptorAdapter> pipe) {
  return std::make_shared<tunnel::Tunnel>(tunnel::NewSession(std::move(pipe)));
}

// Derives the same list of candidates on both sides from the code alone, each one digit longer
// than the last, so a later candidate is less likely to be taken by someone else.
std::vector<std::string> deterministicNameplates(std::string_view code, int count) {
  std::vector<std::string> out;
  uint64_t tens = 1;
  for (int i = 0; i < count; i++, tens *= 10) {
    Bytes b = Hkdf(AsBytes(code), AsBytes("wormhole:tunnel:nameplate-" + std::to_string(i)), 4);
    uint64_t x = uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3];
    // Maps x to a number with exactly i + 1 digits. For i = 2, tens is 100, and x = 12345 gives
    // 100 + 12345 % 900 = 745.
    out.push_back(std::to_string(tens + x % (9 * tens)));
  }
  return out;
}

RoleMsg parseRoleMsg(std::string_view msg) {
  // Splits at the last slash, so a relay text that contains slashes stays whole. A message without
  // one is a bare role, and its empty relay counts as no custom choice.
  size_t slash = msg.rfind('/');
  if (slash == std::string_view::npos) return {std::string(msg), ""};
  return {std::string(msg.substr(slash + 1)), std::string(msg.substr(0, slash))};
}

std::string makeRoleMsg(std::string_view role, std::string_view relay) {
  // The default relay is left out of the message; the peer then reads an empty relay and
  // negotiateRelay falls back to the default by itself.
  if (relay.empty() || relay == kDefaultTransitRelay) return std::string(role);
  return fmt::format("{}/{}", relay, role);
}

// Both sides run this on mirrored input and must reach the same answer. A custom relay beats the
// default; of two different custom ones the creator's wins, so with "a:1" at the creator and "b:2"
// at the joiner both return "a:1".
std::string negotiateRelay(const std::string& own, const std::string& peer, std::string_view ownRole) {
  auto custom = [](const std::string& r) { return !r.empty() && r != kDefaultTransitRelay; };
  if (custom(own) && custom(peer) && own != peer) {
    if (ownRole == "creator") {
      PlainLogf("tunnel: relay conflict, creator wins → ours");
      return own;
    }
    PlainLogf("tunnel: relay conflict, creator wins → peer's");
    return peer;
  }
  if (custom(own)) return own;
  if (custom(peer)) return peer;
  // Neither side has a custom relay, so own is either empty or the default, and the result is the
  // default in both cases.
  return own.empty() ? std::string(kDefaultTransitRelay) : own;
}

Result<> Client::validateRelayAddr() const {
  std::string relay = ownRelay();
  // The relay comes from the relay-password setting, so it is never shown in the clear.
  if (!net::SplitHostPort(relay)) return Failf("invalid TransitRelayAddress: {}", maskSecret(relay));
  return Ok();
}

Result<std::unique_ptr<rendezvous::Client>> Client::newMailboxClient(const Ctx& ctx, std::string& side) const {
  // Each new client gets a fresh side; the caller keeps it because establishTunnel compares the
  // two sides when both peers are creators.
  side = rendezvous::RandHex(5);
  auto mc = std::make_unique<rendezvous::Client>(RendezvousURL.empty() ? std::string(kDefaultRendezvousURL) : RendezvousURL,
                                                  side, appID());
  TRY(mc->Connect(ctx));
  return mc;
}

namespace {

// Closes a mailbox client after a failure, a cancel included: the release and close still go
// out, under the client's own short bound.
void closeErrory(rendezvous::Client& mc) { (void)mc.Close("errory"); }

// Application messages have a number as their phase. An empty phase is refused explicitly, as
// all_of is true for an empty range.
bool decimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct PeerMsg {
  GenericMessage msg;
  // Kept next to the message for the tie-break between two creators.
  std::string side;
};

// The next numbered message of the peer that holds `wanted` (an offer's message, or transit);
// messages that do not open or decode are skipped, an error message ends the wait.
Result<PeerMsg> waitForPeer(const Ctx& ctx, ClientProtocol& proto, bool wantTransit, std::string_view closedText) {
  for (;;) {
    auto ev = TRY(proto.Events().Receive(ctx));
    // No event without an error means the channel has closed.
    if (!ev) return Fail(std::string(closedText));
    if (ev->Error) return std::unexpected(*ev->Error);
    if (!decimal(ev->Phase)) continue;
    auto j = openAndUnmarshal(*proto.SharedKey(), ev->Side, ev->Phase, ev->Body);
    if (!j) continue;
    auto g = GenericMessageFromJson(*j);
    if (!g) continue;
    if (g->Error) return Failf("peer error: {}", *g->Error);
    // A message of the other kind is dropped, not kept for later, so the waits must follow the
    // order in which the peer sends: first its role, then its transit hints.
    bool has = wantTransit ? g->Transit.has_value() : (g->Offer && g->Offer->Message);
    if (has) return PeerMsg{std::move(*g), ev->Side};
  }
}

// The creator's accept, ended early by an error message of the joiner (which gave up on every
// hint): otherwise it would wait for a connection that nobody makes any more.
Result<net::Conn> acceptWatchingPeer(const Ctx& ctx, ClientProtocol& proto, FileTransport& ft) {
  // A context of its own: ending ctx ends it too, while cancelling it leaves ctx running for the
  // caller.
  Ctx accepting = Context::WithCancel(ctx);
  std::jthread watch([&] {
    for (;;) {
      auto ev = proto.Events().Receive(accepting);
      if (!ev || !*ev || (*ev)->Error) return;  // accepting ended, or no more word from the peer
      if (!decimal((*ev)->Phase)) continue;
      auto j = openAndUnmarshal(*proto.SharedKey(), (*ev)->Side, (*ev)->Phase, (*ev)->Body);
      if (!j) continue;
      auto g = GenericMessageFromJson(*j);
      if (g && g->Error) {
        // The cause travels with the cancel to the blocked acceptConnection. Its "peer error: "
        // prefix is what establishTunnel looks for before it reports a failure back.
        accepting->CancelWith(Error(fmt::format("peer error: {}", *g->Error)));
        return;
      }
    }
  });
  auto c = ft.acceptConnection(accepting);
  // Wakes the watcher out of Receive once the accept is over; without this the join below could
  // wait for a message that never arrives.
  accepting->Cancel();
  watch.join();
  return c;
}

}  // namespace

// Finds the mailbox to meet in. An empty code allocates one, a code that contains a nameplate
// attaches to that, and other codes try their derived nameplates in turn. When all of those fail,
// strict decides between an error and a newly allocated one.
Result<Client::Claim> Client::claimOrAllocateNameplate(const Ctx& ctx, const std::string& code, bool strict) {
  Claim c;
  if (code.empty()) {
    c.mc = TRY(newMailboxClient(ctx, c.side));
    c.nameplate = TRY(c.mc->CreateMailbox(ctx));
    return c;
  }
  if (auto np = nameplateFromCode(code)) {
    c.mc = TRY(newMailboxClient(ctx, c.side));
    if (auto r = c.mc->AttachMailbox(ctx, *np); !r) {
      // The client is already connected at this point, so it is closed properly before the error
      // is returned.
      closeErrory(*c.mc);
      return FailWrap(r.error(), "attach mailbox {}", *np);
    }
    c.nameplate = *np;
    return c;
  }
  for (const auto& np : deterministicNameplates(code, kDerivedNameplates)) {
    if (Ended(ctx)) return std::unexpected(EndedError(ctx));
    auto mc = newMailboxClient(ctx, c.side);
    // A failed connection uses up this candidate just as a busy nameplate does, and the next one
    // is tried.
    if (!mc) continue;
    if (auto r = (*mc)->AttachMailbox(ctx, np); !r) {
      closeErrory(**mc);
      continue;
    }
    c.mc = std::move(*mc);
    c.nameplate = np;
    return c;
  }
  // A joiner stops here: a newly allocated mailbox would be one where no peer is waiting.
  if (strict) return Failf("all {} deterministic nameplates busy, try a different secret", kDerivedNameplates);
  c.mc = TRY(newMailboxClient(ctx, c.side));
  c.nameplate = TRY(c.mc->CreateMailbox(ctx));
  PlainLogf("tunnel: all deterministic nameplates busy, allocated fallback nameplate {}", c.nameplate);
  return c;
}

Result<PreparedTunnel> Client::PrepareTunnel(const Ctx& ctx, const std::string& typed) {
  TRY(validateRelayAddr());
  const std::string code = NormalizeCode(typed);
  auto claim = claimOrAllocateNameplate(ctx, code, false);
  if (!claim) return FailWrap(claim.error(), "claim nameplate");
  // Without a typed code the nameplate becomes part of the new one: nameplate 7 gives "7-" and two
  // words.
  std::string published = code.empty() ? claim->nameplate + "-" + ChooseWords(2) : code;
  // A Claim holds its mailbox client in a unique_ptr and cannot be copied; behind a shared pointer
  // the lambda that captures it still can be.
  auto first = std::make_shared<Claim>(std::move(*claim));
  // connect runs after this call has returned, so it works on a copy of the settings and not on
  // this object.
  Client settings = *this;
  ConnectFunc connect = [settings, ctx, first, published]() mutable -> Result<Tunnel> {
    // Takes the claim out of first, so the returned function is good for one call.
    Claim current = std::move(*first);
    for (int retries = 0;;) {
      auto r = settings.establishTunnel(ctx, std::move(current), published, false);
      if (r) return std::move(r->second);
      // Only the side that is to try again gets kBothCreators; the side that backs off, like any
      // other failure, ends here.
      if (!r.error().is(kBothCreators) || retries >= kMaxCreatorRetries) return std::unexpected(r.error());
      retries++;
      PlainLogf("tunnel: role conflict, retrying ({}/{})...", retries, kMaxCreatorRetries);
      // The code that was published names the nameplate to meet on, also when it was allocated.
      auto again = settings.claimOrAllocateNameplate(ctx, published, false);
      if (!again) return FailWrap(again.error(), "claim nameplate");
      current = std::move(*again);
    }
  };
  return PreparedTunnel{published, std::move(connect)};
}

Result<std::pair<std::string, Tunnel>> Client::JoinTunnel(const Ctx& ctx, const std::string& typed) {
  TRY(validateRelayAddr());
  const std::string code = NormalizeCode(typed);
  if (code.empty()) return Fail("join tunnel: code is required");
  // Strict, and with no retry loop around establishTunnel: the joiner does not take part in the
  // conflict between two creators.
  auto claim = claimOrAllocateNameplate(ctx, code, true);
  if (!claim) return FailWrap(claim.error(), "claim nameplate");
  return establishTunnel(ctx, std::move(*claim), code, true);
}

Result<std::pair<std::string, Tunnel>> Client::establishTunnel(const Ctx& ctx, Claim claim, const std::string& code,
                                                               bool isJoiner) {
  // The claim is a parameter of this function, so the client outlives the protocol object and the
  // final close.
  rendezvous::Client& mc = *claim.mc;
  auto run = [&]() -> Result<std::pair<std::string, Tunnel>> {
    ClientProtocol proto(mc, mc.MsgChan(ctx), appID());
    // Both sides write before they read, so neither blocks waiting for the other to begin.
    TRY(proto.WritePake(ctx, code));
    TRY(proto.ReadPake(ctx));
    TRY(proto.WriteVersion(ctx));
    // Only the peer's version, sealed with the agreed key, shows that both typed the same code.
    TRY(proto.ReadVersion(ctx));
    PlainLogf("tunnel: PAKE exchange complete (code confirmed)");

    std::string ownRole = isJoiner ? "joiner" : "creator";
    GenericMessage role;
    role.Offer = OfferMsg{makeRoleMsg(ownRole, TransitRelayAddress)};
    TRY(proto.WriteAppData(ctx, role));
    PeerMsg peer = TRY(waitForPeer(ctx, proto, false, "channel closed waiting for role"));
    RoleMsg peerRole = parseRoleMsg(*peer.msg.Offer->Message);

    if (!isJoiner && peerRole.role == "creator") {
      // Both sides compare the same two strings and so come to opposite results: with sides "0a"
      // and "f3", "0a" retries while "f3" tells its peer and gives up.
      if (claim.side <= peer.side) {
        PlainLogf("tunnel: both creators, peer will back off, retrying");
        return Fail(std::string(kBothCreators));
      }
      GenericMessage backOff;
      backOff.Error = "tunnel: both sides are creators, backing off";
      (void)proto.WriteAppData(ctx, backOff);
      return Fail(std::string(kBothCreatorsGivingUp));
    }

    std::string relay = negotiateRelay(ownRelay(), peerRole.relay, ownRole);
    Bytes transitKey = deriveTransitKey(*proto.SharedKey(), appID());
    auto transit = [&]() -> Result<net::Conn> {
      // Lives only for this lambda. Its destructor closes whatever listener or relay connection
      // was not used and wipes its own copy of the key.
      FileTransport ft(relay, transitKey, true);
      if (isJoiner) {
        // The creator announces first, and the joiner answers before it dials: the creator starts
        // accepting only after it has received this answer, so dialling first would leave the
        // handshake without a partner.
        PeerMsg creator = TRY(waitForPeer(ctx, proto, true, "channel closed waiting for transit message"));
        GenericMessage ours;
        ours.Transit = TRY(ft.makeTransitMsg());
        TRY(proto.WriteAppData(ctx, ours));
        // Direct addresses come first; the relay is tried only when none of them led to a
        // connection.
        if (net::Conn c = ft.connectDirect(*creator.msg.Transit)) {
          PlainLogf("tunnel: transit connection established via direct-tcp from {}", c->RemoteAddr());
          return c;
        }
        if (net::Conn c = ft.connectViaRelay(*creator.msg.Transit)) {
          PlainLogf("tunnel: transit connection established via relay from {}", c->RemoteAddr());
          return c;
        }
        return Fail("failed to establish transit connection (both direct and relay failed)");
      }
      // Both openings must come before makeTransitMsg, which announces only what is open. With
      // NoListen the relay is the one way in.
      if (!NoListen) TRY(ft.listen());
      if (auto r = ft.listenRelay(); !r) return FailWrap(r.error(), "transit relay {}", relay);
      GenericMessage ours;
      ours.Transit = TRY(ft.makeTransitMsg());
      TRY(proto.WriteAppData(ctx, ours));
      TRY(waitForPeer(ctx, proto, true, "channel closed waiting for transit message"));
      net::Conn c = TRY(acceptWatchingPeer(ctx, proto, ft));
      PlainLogf("tunnel: transit connection established from {}", c->RemoteAddr());
      return c;
    };
    auto conn = transit();
    if (!conn) {
      sodium_memzero(transitKey.data(), transitKey.size());
      // The peer would otherwise wait on a connection that never comes: it hears the cause.
      if (!conn.error().contains("peer error: ") && !Ended(ctx)) {
        // Skipped when the peer itself reported the error, as it already knows, and when ctx has
        // ended.
        GenericMessage failed;
        failed.Error = conn.error().text();
        (void)proto.WriteAppData(ctx, failed);
      }
      return std::unexpected(conn.error());
    }
    // The purposes are crossed: the creator writes with the sender key and the joiner reads with
    // it, and the other way round for the receiver key. With the same order on both sides no
    // record would open.
    auto cryptor = isJoiner ? std::make_unique<TransportCryptor>(*conn, transitKey, kRecordSenderKey, kRecordReceiverKey)
                            : std::make_unique<TransportCryptor>(*conn, transitKey, kRecordReceiverKey, kRecordSenderKey);
    // The cryptor has derived its own two keys by now, so the transit key is no longer needed.
    sodium_memzero(transitKey.data(), transitKey.size());
    Tunnel t = TRY(NewTunnel(std::make_shared<CryptorAdapter>(std::move(cryptor))));
    (void)mc.Close("happy");
    return std::make_pair(code, std::move(t));
  };
  auto r = run();
  // Covers each early return inside run, so no failure leaves the mailbox open.
  if (!r) closeErrory(mc);
  return r;
}

}  // namespace zorv::wormhole::magic
