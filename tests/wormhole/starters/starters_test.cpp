// Both tunnel kinds opened, used and closed through the starters, against real peers that
// test_starters.py runs in the test's private network namespace: Debian's mailbox server and
// transit relay (ZORV_MAILBOX, ZORV_TRANSIT) and the WebWormhole signalling stand-in (ZORV_SIGNAL).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "magic/crypto.hpp"
#include "net/net.hpp"
#include "starters/starters.hpp"
#include "webwormhole/client.hpp"
#include "webwormhole/wordlist.hpp"

namespace zorv::wormhole::starters {
namespace {

// An unset variable gives an empty string; constructing a std::string from the null that getenv
// returns would be undefined.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Echoes every connection back until it ends: what the sending side serves.
class EchoServer {
 public:
  EchoServer() : listener_(std::move(*net::Listen("127.0.0.1:0"))) {
    // One thread accepts and each connection gets its own thread, so a slow connection does not
    // hold up the next. A failed Accept, as after Close, ends the loop.
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        // The connection is captured by value, so the thread has its own handle after the loop
        // moves on.
        conns_.emplace_back([c = *c] {
          uint8_t buf[4096];
          for (;;) {
            auto n = c->Read(buf);
            if (!n || !c->WriteAll(std::span<const uint8_t>(buf, *n))) break;
          }
          (void)c->Close();
        });
      }
    });
  }
  // The accept thread is joined before conns_ is walked, because it is the one that appends to it.
  // The last loop waits until each echoed connection has ended, so clients must be gone by then.
  ~EchoServer() {
    (void)listener_->Close();
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string addr() const { return listener_->Addr(); }

 private:
  std::unique_ptr<net::TcpListener> listener_;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// Binds port 0 to learn a free port and releases it at once. The result serves as an address to
// listen on later, or as one where a dial is expected to fail.
std::string freeAddress() {
  auto l = net::Listen("127.0.0.1:0");
  std::string a = (*l)->Addr();
  (void)(*l)->Close();
  return a;
}

// A round trip through the forwarded address; the forward task may still be starting to listen.
void echoThrough(const std::string& forwardAddress) {
  net::Conn c;
  // Up to 500 attempts with 20 ms between them allow about 10 seconds for the listener to appear,
  // plus the time spent dialling.
  for (int i = 0; i < 500 && !c; i++) {
    auto d = net::Dial(forwardAddress, std::chrono::seconds(5));
    if (d) {
      c = *d;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(c) << "nothing listens on " << forwardAddress;
  // 100000 bytes need at least 25 reads of the echo server's 4096-byte buffer, and the repeating
  // alphabet makes most lost or misplaced pieces visible in the comparison.
  std::string msg(100000, 'x');
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(c->WriteAll(msg));
  std::string got(msg.size(), '\0');
  ASSERT_TRUE(c->ReadFull(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, msg);
  (void)c->Close();
}

using StartSender = std::function<Result<SenderStart>(const Ctx&)>;
using StartReceiver = std::function<Result<WormholeTunnelPtr>(const Ctx&, const std::string& code, const std::string& fwd)>;

// The sending side serves an echo server, the receiving side forwards a local address; a
// connection through it echoes; the sender's Close ends the receiver's tunnel, whose own context
// then ends, and both Close calls report no error.
void openUseClose(const StartSender& startSender, const StartReceiver& startReceiver) {
  // Declared first and so destroyed last, after the tunnel that connects to it has been closed.
  EchoServer echo;
  Ctx root = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  auto sender = startSender(root);
  ASSERT_TRUE(sender) << sender.error().text();
  WormholeTunnelPtr st = sender->tunnel;
  // Starting the sender gives a code but no tunnel yet; that exists once connect has succeeded.
  EXPECT_FALSE(st->tunnel);

  std::optional<Error> connectErr;
  // connect waits for the other side, which is started further down with the sender's code, so it
  // needs its own thread. Its error is stored and looked at after the join.
  std::thread serving([&] {
    auto t = sender->connect();
    if (!t) {
      connectErr = t.error();
      return;
    }
    st->tunnel = *t;
    (void)st->tunnel->Serve(st->ctx, echo.addr());
  });
  std::string fwd = freeAddress();
  auto receiver = startReceiver(root, sender->code, fwd);
  if (!receiver) {
    // The cancel releases the thread from its wait, and the join must precede FAIL, which returns:
    // destroying a std::thread that is still joinable ends the process.
    st->cancel();
    serving.join();
    FAIL() << receiver.error().text();
  }
  // A fatal assertion inside the helper returns from the helper alone, so the cancel and join
  // below still run.
  echoThrough(fwd);

  st->cancel();  // the send driver's Cancel: Serve returns, then the run closes the tunnel
  serving.join();
  EXPECT_FALSE(connectErr) << connectErr->text();
  EXPECT_TRUE(st->Close()) << "sender close";
  // The peer went away: the forward task ends the receiving tunnel's context.
  (*receiver)->ctx->Wait();
  EXPECT_TRUE((*receiver)->Close()) << "receiver close";
  // The shared root must still be live, which shows that the tunnels ended through their own
  // contexts and not through the two-minute limit.
  EXPECT_FALSE(root->Done());
}

TEST(MagicWormholeStarters, OpenUseAndClose) {
  // One code without a number and one with it, so both the derived and the stated nameplate are
  // exercised.
  for (std::string code : {"purple-sausages", "41-acme-aggregate"}) {
    SCOPED_TRACE(code);
    openUseClose(
        [&](const Ctx& ctx) { return startWormholeSender(ctx, code, env("ZORV_MAILBOX"), env("ZORV_TRANSIT"), "ignored"); },
        [&](const Ctx& ctx, const std::string& c, const std::string& fwd) {
          EXPECT_EQ(c, code) << "a typed code is kept";
          return startWormholeReceiver(ctx, c, env("ZORV_MAILBOX"), env("ZORV_TRANSIT"), fwd);
        });
  }
}

TEST(WebWormholeStarters, OpenUseAndClose) {
  openUseClose([](const Ctx& ctx) { return startWebWormholeSender(ctx, env("ZORV_SIGNAL"), ""); },
               [](const Ctx& ctx, const std::string& code, const std::string& fwd) {
                 // The code comes from the sender's start, unlike the magic variant, where the
                 // test supplies it.
                 return startWebWormholeReceiver(ctx, code, env("ZORV_SIGNAL"), "", fwd);
               });
}

TEST(MagicWormholeStarters, CloseOfSenderWhoseConnectFailedGivesNoError) {
  Ctx root = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  auto sender = startWormholeSender(root, "52-acme-aggregate", env("ZORV_MAILBOX"), env("ZORV_TRANSIT"), "");
  ASSERT_TRUE(sender) << sender.error().text();
  std::thread joiner([&] {
    // The same nameplate 52 with a different last word: the two sides meet, but their keys differ.
    // The ASSERT in this lambda leaves the lambda alone.
    auto r = startWormholeReceiver(root, "52-acme-adviser", env("ZORV_MAILBOX"), env("ZORV_TRANSIT"), freeAddress());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "wormhole join tunnel: " + std::string(magic::kWrongCode));
  });
  auto t = sender->connect();
  // Joined before the assertions, because an early return with a joinable thread would end the
  // process.
  joiner.join();
  ASSERT_FALSE(t);
  // Searched for rather than compared, so the sender's error may carry text around the message.
  EXPECT_NE(t.error().text().find(magic::kWrongCode), std::string::npos) << t.error().text();
  // Close after a failed connect must report no error and must still end the tunnel's context.
  EXPECT_TRUE(sender->tunnel->Close());
  EXPECT_TRUE(sender->tunnel->ctx->Done());
}

TEST(WebWormholeStarters, CloseOfSenderWhoseConnectFailedGivesNoError) {
  Ctx root = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  auto sender = startWebWormholeSender(root, env("ZORV_SIGNAL"), "");
  ASSERT_TRUE(sender) << sender.error().text();
  // The sender's slot with another password: the keys differ.
  webwormhole::Decoded d = webwormhole::DecodeCode(sender->code);
  // Guards the change of the first password byte below, which needs at least one byte.
  ASSERT_TRUE(d.pass && !d.pass->empty());
  (*d.pass)[0] ^= 1;
  // The slot is unchanged, so the joiner reaches the waiting sender and fails at the key rather
  // than at the lookup.
  const std::string wrong = webwormhole::EncodeCode(d.slot, *d.pass);
  std::thread joiner([&] {
    auto r = startWebWormholeReceiver(root, wrong, env("ZORV_SIGNAL"), "", freeAddress());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "webwormhole join tunnel: bad key");
  });
  auto t = sender->connect();
  joiner.join();
  ASSERT_FALSE(t);
  // connect returns the bare text, while the receiver's starter puts its own prefix in front of
  // the same error.
  EXPECT_EQ(t.error().text(), "bad key");
  EXPECT_TRUE(sender->tunnel->Close());
  EXPECT_TRUE(sender->tunnel->ctx->Done());
}

TEST(WebWormholeStarters, BareSchemesUseTheDefaultSignallingServer) {
  webwormhole::SetDefaultSignalServer(env("ZORV_SIGNAL"));
  Ctx root = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  for (std::string v : {"https://", "http:"}) {
    auto s = startWebWormholeSender(root, v, "");
    ASSERT_TRUE(s) << v << ": " << s.error().text();
    EXPECT_FALSE(s->code.empty());
    // Closing a sender that never connected must succeed as well.
    EXPECT_TRUE(s->tunnel->Close());
  }
}

TEST(Starters, FailuresAreWrappedAndLeaveNothingRunning) {
  Ctx root = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  // The port was released a moment ago, so nothing should be listening there. The senders fail
  // when they try to reach it, and their errors are matched by prefix because the rest depends on
  // the system.
  std::string nobody = freeAddress();
  auto ms = startWormholeSender(root, "3-acme-aggregate", nobody + "/v1", "", "");
  ASSERT_FALSE(ms);
  EXPECT_TRUE(ms.error().text().starts_with("wormhole prepare tunnel: claim nameplate: ")) << ms.error().text();
  // An empty code gives its own exact error even though the server is unreachable, so the code is
  // checked before the connection matters.
  auto mr = startWormholeReceiver(root, "", nobody + "/v1", "", freeAddress());
  ASSERT_FALSE(mr);
  EXPECT_EQ(mr.error().text(), "wormhole join tunnel: join tunnel: code is required");
  auto ws = startWebWormholeSender(root, "http://" + nobody + "/", "");
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().text().starts_with("webwormhole prepare tunnel: ")) << ws.error().text();
  auto wr = startWebWormholeReceiver(root, "", "http://" + nobody + "/", "", freeAddress());
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().text(), "webwormhole join tunnel: invalid wormhole code");
}

TEST(Starters, SignallingAndMailboxValues) {
  struct Case {
    const char* value;
    const char* want;
  } signal[] = {
      {"https:", ""}, {"https:/", ""}, {"https://", ""}, {"http:", ""}, {"http:/", ""}, {"http://", ""},
      {"https://signal.example/ws", "https://signal.example/ws"},
      {"http://10.0.0.1:8080/", "http://10.0.0.1:8080/"},
  },
    mailbox[] = {
        {"", ""},
        {"ws://host:4000/v1", "ws://host:4000/v1"},
        {"wss://host/v1", "wss://host/v1"},
        {"host:4000/v1", "ws://host:4000/v1"},
    };
  for (const auto& c : signal) EXPECT_EQ(signalServerFor(c.value), c.want) << c.value;
  for (const auto& c : mailbox) EXPECT_EQ(mailboxURLFor(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace zorv::wormhole::starters
