// A test harness built from the Magic Wormhole layers, so the end-to-end tests can meet Debian's
// `wormhole` client: key agreement as joiner, a text sent as creator, and a file received over
// transit (direct or through a transit relay).
//
//   magic_tool join URL APPID CODE           prints "offer: <message>" for the peer's phase 0
//   magic_tool send-text URL APPID CODE TEXT waits for the receiver's answer
//   magic_tool receive-file URL APPID CODE OUT
//   magic_tool occupy URL APPID NAMEPLATE      two sides hold the nameplate until killed
//   magic_tool tunnel-create URL RELAY CODE TARGET  prints "code: <code>", then "open", and serves
//                                                   TARGET (host:port) through the tunnel
//   magic_tool tunnel-join URL RELAY CODE LISTEN    prints "open" and forwards LISTEN through it
// RELAY "-" means the default transit relay. The tunnel commands run until SIGINT or SIGTERM, or
// until the peer goes away; MAGIC_NO_LISTEN=1 makes the creator announce only its relay.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "magic/rendezvous.hpp"
#include "magic/transit.hpp"
#include "magic/tunnel_setup.hpp"
#include "magic/wormhole.hpp"

using namespace zorv;
using namespace zorv::wormhole::magic;
using nlohmann::json;

namespace {

struct Meeting {
  std::unique_ptr<rendezvous::Client> mc;
  std::unique_ptr<ClientProtocol> proto;
};

Result<Meeting> meet(const Ctx& ctx, const std::string& url, const std::string& appid, const std::string& code) {
  Meeting m;
  m.mc = std::make_unique<rendezvous::Client>(url, rendezvous::RandHex(5), appid);
  TRY(m.mc->Connect(ctx));
  std::string nameplate = TRY(nameplateFromCode(code));
  TRY(m.mc->AttachMailbox(ctx, nameplate));
  m.proto = std::make_unique<ClientProtocol>(*m.mc, m.mc->MsgChan(ctx), appid);
  TRY(m.proto->WritePake(ctx, code));
  TRY(m.proto->ReadPake(ctx));
  TRY(m.proto->WriteVersion(ctx));
  TRY(m.proto->ReadVersion(ctx));
  return m;
}

// The next sealed message of the peer, with its phase.
Result<json> next(const Ctx& ctx, Meeting& m) {
  auto ev = TRY(m.proto->Events().Receive(ctx));
  if (!ev) return Fail("mailbox closed");
  return openAndUnmarshal(*m.proto->SharedKey(), ev->Side, ev->Phase, ev->Body);
}

Result<> sendJson(const Ctx& ctx, Meeting& m, int phase, const json& j) {
  std::string text = j.dump();
  return sendEncryptedMessage(ctx, *m.mc, AsBytes(text), *m.proto->SharedKey(), m.mc->SideID(), std::to_string(phase));
}

Result<> join(const Ctx& ctx, const std::string& url, const std::string& appid, const std::string& code) {
  Meeting m = TRY(meet(ctx, url, appid, code));
  json j = TRY(m.proto->openAndUnmarshal(ctx, "0"));
  GenericMessage g = TRY(GenericMessageFromJson(j));
  std::printf("offer: %s\n", g.Offer && g.Offer->Message ? g.Offer->Message->c_str() : "(none)");
  std::fflush(stdout);
  TRY(sendJson(ctx, m, 0, json{{"answer", {{"message_ack", "ok"}}}}));
  return m.mc->Close("happy");
}

Result<> sendText(const Ctx& ctx, const std::string& url, const std::string& appid, const std::string& code,
                  const std::string& text) {
  Meeting m = TRY(meet(ctx, url, appid, code));
  GenericMessage offer;
  offer.Offer = OfferMsg{text};
  TRY(m.proto->WriteAppData(ctx, offer));
  json answer = TRY(next(ctx, m));
  std::printf("answer: %s\n", answer.dump().c_str());
  return m.mc->Close("happy");
}

Result<> receiveFile(const Ctx& ctx, const std::string& url, const std::string& appid, const std::string& code,
                     const std::string& out) {
  Meeting m = TRY(meet(ctx, url, appid, code));
  std::optional<TransitMsg> peerTransit;
  int64_t size = -1;
  while (!peerTransit || size < 0) {
    json j = TRY(next(ctx, m));
    if (j.contains("transit")) peerTransit = TRY(TransitMsgFromJson(j["transit"]));
    if (j.contains("offer") && j["offer"].contains("file")) size = j["offer"]["file"].value("filesize", int64_t(0));
    if (j.contains("error")) return Failf("peer error: {}", j["error"].dump());
  }
  // Debian's client derives its file-transfer transit key from its own fixed application id,
  // whatever --appid says.
  Bytes transitKey = deriveTransitKey(*m.proto->SharedKey(), "lothar.com/wormhole/text-or-file-xfer");
  FileTransport ft("", transitKey, false);
  GenericMessage ours;
  ours.Transit = TRY(ft.makeTransitMsg());
  TRY(m.proto->WriteAppData(ctx, ours));
  TRY(sendJson(ctx, m, m.proto->NextPhase(), json{{"answer", {{"file_ack", "ok"}}}}));
  net::Conn c = ft.connectDirect(*peerTransit);
  const char* how = "direct";
  if (!c) {
    c = ft.connectViaRelay(*peerTransit);
    how = "relay";
  }
  if (!c) return Fail("failed to establish transit connection (both direct and relay failed)");
  std::printf("transit: %s\n", how);
  std::fflush(stdout);
  TransportCryptor pipe(c, transitKey, kRecordSenderKey, kRecordReceiverKey);
  std::ofstream f(out, std::ios::binary);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  int64_t got = 0;
  while (got < size) {
    Bytes rec = TRY(pipe.readRecord());
    f.write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(rec.size()));
    EVP_DigestUpdate(md, rec.data(), rec.size());
    got += static_cast<int64_t>(rec.size());
  }
  f.close();
  uint8_t digest[32];
  EVP_DigestFinal_ex(md, digest, nullptr);
  EVP_MD_CTX_free(md);
  std::string ack = json{{"ack", "ok"}, {"sha256", ToHex(digest)}}.dump();
  TRY(pipe.writeRecord(AsBytes(ack)));
  // The sender closes once it has read the ack.
  (void)pipe.readRecord();
  (void)pipe.close();
  return m.mc->Close("happy");
}

Result<> occupy(const Ctx& ctx, const std::string& url, const std::string& appid, const std::string& nameplate) {
  rendezvous::Client a(url, rendezvous::RandHex(5), appid), b(url, rendezvous::RandHex(5), appid);
  TRY(a.Connect(ctx));
  TRY(b.Connect(ctx));
  TRY(a.AttachMailbox(ctx, nameplate));
  TRY(b.AttachMailbox(ctx, nameplate));
  std::printf("occupied %s\n", nameplate.c_str());
  std::fflush(stdout);
  // Held until the test kills this process (or the tool's time runs out).
  ctx->Wait();
  return Ok();
}

Client tunnelClient(const std::string& url, const std::string& relay) {
  Client c;
  c.RendezvousURL = url;
  if (relay != "-") c.TransitRelayAddress = relay;
  c.NoListen = std::getenv("MAGIC_NO_LISTEN") != nullptr;
  return c;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A tunnel that ends because this tool was told to stop is no failure.
Result<> unlessStopped(const Ctx& ctx, Result<> r) { return !r && ctx->Done() ? Ok() : r; }

Result<> tunnelCreate(const Ctx& ctx, const std::string& url, const std::string& relay, const std::string& code,
                      const std::string& target) {
  Client c = tunnelClient(url, relay);
  auto prepared = c.PrepareTunnel(ctx, code);
  if (!prepared) return FailWrap(prepared.error(), "wormhole prepare tunnel");
  say("code: " + prepared->code);
  auto t = prepared->connect();
  if (!t) return FailWrap(t.error(), "wormhole connect");
  say("open");
  auto r = (*t)->Serve(ctx, target);
  (void)(*t)->Close();
  return unlessStopped(ctx, r);
}

Result<> tunnelJoin(const Ctx& ctx, const std::string& url, const std::string& relay, const std::string& code,
                    const std::string& listen) {
  Client c = tunnelClient(url, relay);
  auto joined = c.JoinTunnel(ctx, code);
  if (!joined) return FailWrap(joined.error(), "wormhole join tunnel");
  say("open");
  auto r = joined->second->Forward(ctx, listen);
  (void)joined->second->Close();
  return unlessStopped(ctx, r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: magic_tool join|send-text|receive-file URL APPID CODE [ARG]\n");
    return 2;
  }
  std::string cmd = argv[1], url = argv[2], appid = argv[3], code = argv[4];
  // Signals are taken by one thread that ends the run's context.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Ctx ctx = Context::WithTimeout(Context::Background(), std::chrono::minutes(5));
  std::thread sigs([&] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx->Cancel();
  });
  Result<> r = Fail("unknown command " + cmd);
  if (cmd == "join") r = join(ctx, url, appid, code);
  if (cmd == "send-text" && argc > 5) r = sendText(ctx, url, appid, code, argv[5]);
  if (cmd == "receive-file" && argc > 5) r = receiveFile(ctx, url, appid, code, argv[5]);
  if (cmd == "occupy") r = occupy(ctx, url, appid, code);
  // For the tunnel commands the third argument is the transit relay, not an appid.
  if (cmd == "tunnel-create" && argc > 5) r = tunnelCreate(ctx, url, appid, code, argv[5]);
  if (cmd == "tunnel-join" && argc > 5) r = tunnelJoin(ctx, url, appid, code, argv[5]);
  ctx->Cancel();
  pthread_kill(sigs.native_handle(), SIGUSR1);
  sigs.join();
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
