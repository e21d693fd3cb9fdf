// Throughput of the WebWormhole tunnel against a plain webrtcbin data channel, same message size
// and the same 512 KiB back-pressure. Run by webwormhole_bench.py, which starts both peers in two
// network namespaces; each receiving mode prints "MiB/s <value>".
//   webwormhole_bench plain-send URL BYTES      plain-recv URL SLOT BYTES
//   webwormhole_bench tunnel-send URL BYTES     tunnel-recv URL CODE
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/net.hpp"
#include "webwormhole/client.hpp"
#include "webwormhole/peer.hpp"
#include "webwormhole/signal.hpp"

using namespace zorv;
using namespace zorv::wormhole;
using namespace zorv::wormhole::webwormhole;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A tunnel frame at its largest, header included; plain-send uses it as the size of each message
// it sends.
constexpr size_t kMessage = tunnel::kMaxPayload + tunnel::kHeaderSize;

int die(const Error& e) {
  std::fprintf(stderr, "error: %s\n", e.text().c_str());
  return 1;
}

// Counts in units of 2^20 bytes: 104857600 bytes in 2 s print "MiB/s 50.00". The flush matters
// when stdout is a pipe, where the line would otherwise sit in the buffer.
void report(size_t bytes, Clock::time_point start) {
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("MiB/s %.2f\n", static_cast<double>(bytes) / (1 << 20) / s);
  std::fflush(stdout);
}

// The plain channel: offer, answer and candidates in the clear through the same signalling server.
Result<> plain(bool sender, const std::string& url, const std::string& slot, size_t bytes) {
  auto ctx = Context::Background();
  // The sender names no slot and learns its own from the server's first message; the receiver
  // joins with the slot it was given.
  auto ws = TRY(Signal::Connect(ctx, TRY(SignalURL(url, sender ? "" : slot))));
  auto hello = json::parse(TRY(ws->Read(ctx)));
  if (sender) {
    std::printf("slot %s\n", hello["slot"].get<std::string>().c_str());
    std::fflush(stdout);
  }
  auto pc = TRY(Peer::Make({}));
  Signal* w = ws.get();
  // ws is declared before pc and so destroyed after it, which keeps the raw pointer in this
  // callback valid for as long as pc lives.
  pc->OnCandidate([w](std::string c) { w->Post(c); });
  if (sender) {
    (void)TRY(ws->Read(ctx));  // the receiver's hello
    auto offer = TRY(pc->CreateOffer());
    TRY(ws->Write(json{{"type", "offer"}, {"sdp", offer}}.dump()));
    // Setting the local description starts candidate gathering, and candidates go out through the
    // same socket. The offer is therefore written first: the receiver parses the next message it
    // reads as the offer.
    TRY(pc->SetLocalDescription("offer", offer));
    auto answer = json::parse(TRY(ws->Read(ctx)));
    TRY(pc->SetRemoteDescription("answer", answer["sdp"]));
  } else {
    TRY(ws->Write("hello"));
    auto offer = json::parse(TRY(ws->Read(ctx)));
    TRY(pc->SetRemoteDescription("offer", offer["sdp"]));
    auto answer = TRY(pc->CreateAnswer());
    TRY(ws->Write(json{{"type", "answer"}, {"sdp", answer}}.dump()));
    // Set only after the answer is written, for the same reason: the sender takes the next message
    // as the answer, not as a candidate.
    TRY(pc->SetLocalDescription("answer", answer));
  }
  // From here on each message read is a candidate. The loop takes no stop token and ends when a
  // read fails or a candidate is refused; the jthread joins on return, so ws is closed ahead of
  // the returns below.
  std::jthread cands([&] {
    for (;;) {
      auto m = ws->Read(ctx);
      if (!m || !pc->AddCandidate(*m)) return;
    }
  });
  Error err;
  auto ev = pc->WaitChannel(ctx, std::chrono::seconds(30), &err);
  ws->Close(4007, "");
  if (!ev || *ev != Peer::Event::Open) return Fail("the channel did not open");
  if (sender) {
    std::vector<uint8_t> msg(kMessage, 0x5a);
    // Whole messages only, so the total is rounded up: a request for two and a half messages sends
    // three.
    for (size_t sent = 0; sent < bytes; sent += msg.size()) TRY(pc->Send(msg));
    // The receiver says when it has everything.
    (void)pc->Receive(16);
  } else {
    size_t got = 0;
    Clock::time_point start;
    while (got < bytes) {
      auto m = TRY(pc->Receive(65536));
      // The clock starts once the first message is in, which leaves connection setup out of the
      // rate.
      if (got == 0) start = Clock::now();
      got += m.size();
    }
    report(got, start);
    // One byte releases the sender from its Receive. Without it the sender would close its peer
    // while data could still be on the way.
    TRY(pc->Send(std::vector<uint8_t>{1}));
  }
  pc->Close();
  return Ok();
}

// Serves a local TCP listener through the tunnel, with a feeder thread playing the server behind
// it. The result of Serve becomes the mode's result, after both ends are closed.
Result<> tunnelSend(const std::string& url, size_t bytes) {
  auto ctx = Context::WithCancel(Context::Background());
  // The served target: a local source of the bytes.
  std::shared_ptr<net::TcpListener> source = TRY(net::Listen("127.0.0.1:0"));
  // The feeder holds its own share of the listener. It writes whole 1 MiB blocks, so 1.5 MiB
  // becomes 2 MiB, and closing the connection marks the end of the data.
  std::jthread feeder([source, bytes] {
    auto c = source->Accept();
    if (!c) return;
    std::vector<uint8_t> block(1 << 20, 0x5a);
    for (size_t sent = 0; sent < bytes; sent += block.size()) {
      if (!(*c)->WriteAll(block)) return;
    }
    (void)(*c)->Close();
  });
  Client client;
  client.SignalServer = url;
  auto [code, connect] = TRY(client.PrepareTunnel(ctx, ""));
  // Printed and flushed before connect(), because the receiver needs this code to join.
  std::printf("code %s\n", code.c_str());
  std::fflush(stdout);
  auto t = TRY(connect());
  auto r = t->Serve(ctx, source->Addr());
  (void)source->Close();
  (void)t->Close();
  return r;
}

Result<> tunnelRecv(const std::string& url, const std::string& code) {
  auto ctx = Context::WithCancel(Context::Background());
  Client client;
  client.SignalServer = url;
  auto joined = TRY(client.JoinTunnel(ctx, code));
  auto s = TRY(joined.second->Dial(ctx, "bench"));
  std::vector<uint8_t> buf(1 << 16);
  size_t got = 0;
  Clock::time_point start;
  for (;;) {
    auto n = s->Read(buf);
    // No byte count is passed to this mode: a failed read, the end of the stream included, stops
    // the loop, and what arrived until then is reported.
    if (!n) break;
    if (got == 0) start = Clock::now();
    got += *n;
  }
  report(got, start);
  (void)s->Close();
  return joined.second->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: see the header of webwormhole_bench.cpp\n");
    return 2;
  }
  const std::string mode = argv[1], url = argv[2];
  // Stays in place when no mode matches or plain-recv lacks its BYTES, so those cases print this
  // error and exit with 1; too few arguments overall exit with 2.
  Result<> r = Fail("bad arguments");
  if (mode == "plain-send") r = plain(true, url, "", std::stoull(argv[3]));
  if (mode == "plain-recv" && argc >= 5) r = plain(false, url, argv[3], std::stoull(argv[4]));
  if (mode == "tunnel-send") r = tunnelSend(url, std::stoull(argv[3]));
  if (mode == "tunnel-recv") r = tunnelRecv(url, argv[3]);
  return r ? 0 : die(r.error());
}
