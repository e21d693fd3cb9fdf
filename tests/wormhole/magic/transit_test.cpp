// The transit handshake and the record pipe on loopback and on socket pairs: what goes on the
// wire, and how bad records are refused.
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "magic/transit.hpp"
#include "magic/wormhole.hpp"

namespace zorv::wormhole::magic {
namespace {

const Bytes kKey(32, 0x42);

// Two connected stream sockets without a network address or port. The descriptor check is an
// EXPECT because gtest's ASSERT macros return void and cannot be used in a function with a result.
std::pair<net::Conn, net::Conn> connPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {std::make_shared<net::TcpConn>(fds[0]), std::make_shared<net::TcpConn>(fds[1])};
}

// A record as a peer would write it: length, the given number as nonce, box of plain.
Bytes rawRecord(uint64_t number, std::string_view plain, uint32_t lengthOverride = 0) {
  Bytes nonce(kNonceSize, 0);
  // The number goes big-endian into the last 8 of the 24 nonce bytes: number 1 gives 23 zero bytes
  // and then a 1.
  for (int i = 0; i < 8; i++) nonce[kNonceSize - 1 - i] = static_cast<uint8_t>(number >> (8 * i));
  Bytes box = SecretboxSeal(AsBytes(plain), nonce, deriveKey(kKey, kRecordSenderKey));
  // An override of 0 means the true length, so a stated length of 0 cannot be produced here. For
  // "x" the true value is 24 + 17 = 41, as the box adds a 16-byte tag.
  uint32_t len = lengthOverride ? lengthOverride : static_cast<uint32_t>(kNonceSize + box.size());
  Bytes out = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), box.begin(), box.end());
  return out;
}

TEST(RecordPipe, WireFormatAndRoundTrip) {
  auto [a, b] = connPair();
  // The third argument selects the key for reading and the fourth the key for writing. The two
  // ends must therefore pass them in opposite order, or neither could open the other's records.
  TransportCryptor writer(a, kKey, kRecordReceiverKey, kRecordSenderKey);
  ASSERT_TRUE(writer.writeRecord({}));
  // An empty record takes 4 length bytes, a 24-byte nonce and a 16-byte tag, 44 in all; the length
  // field counts the 40 after itself. The first record has number 0, hence the all-zero nonce.
  Bytes wire(44);
  ASSERT_TRUE(b->ReadFull(wire));
  EXPECT_EQ(wire[0] | wire[1] | wire[2], 0);
  EXPECT_EQ(wire[3], 40);
  EXPECT_TRUE(std::all_of(wire.begin() + 4, wire.begin() + 28, [](uint8_t x) { return x == 0; }));

  TransportCryptor reader(b, kKey, kRecordSenderKey, kRecordReceiverKey);
  for (std::string_view m : {"one", "", "three"}) ASSERT_TRUE(writer.writeRecord(AsBytes(m)));
  // The first record was consumed raw above, so the reader expects number 0 but sees 1.
  auto r = reader.readRecord();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "integrity failure: received out-of-order record");
  // Another record is waiting, but the reader repeats its first error: after one failure the pipe
  // stays failed.
  EXPECT_EQ(reader.readRecord().error().text(), "integrity failure: received out-of-order record");

  auto [c, d] = connPair();
  TransportCryptor w2(c, kKey, kRecordReceiverKey, kRecordSenderKey), r2(d, kKey, kRecordSenderKey, kRecordReceiverKey);
  Bytes big(kMaxRecordPlaintext, 7);
  // Written from a second thread because a record of the maximum size may not fit the socket
  // buffer, and the write would then block until this thread reads.
  std::jthread t([&] {
    for (std::string_view m : {"one", "", "three"}) (void)w2.writeRecord(AsBytes(m));
    (void)w2.writeRecord(big);
  });
  for (std::string_view m : {"one", "", "three"}) {
    auto got = r2.readRecord();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(AsText(*got), m);
  }
  auto gotBig = r2.readRecord();
  ASSERT_TRUE(gotBig);
  EXPECT_EQ(*gotBig, big);
  // One byte above the maximum is refused on the writing side; the same size without that byte
  // passed just before.
  auto tooBig = w2.writeRecord(Bytes(kMaxRecordPlaintext + 1));
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(tooBig.error().contains("writeRecord too large: "));
}

TEST(RecordPipe, BadRecordsAreRefusedAndStayRefused) {
  // The row order follows the reader's steps: length, decryption, record number, then early ends.
  // A length of 23 cannot hold the 24-byte nonce. 0xfffffff0 is 4294967280, and the limit 1048616
  // is 1048576 plus 40 bytes for nonce and tag. An end inside a record reads as "unexpected EOF",
  // an end before any byte as plain "EOF".
  struct Case {
    const char* name;
    Bytes wire;
    bool closeAfter;
    std::string error;
  } cases[] = {
      {"length below the nonce", rawRecord(0, "x", 23), false, "decrypt message failed"},
      {"oversized length", rawRecord(0, "x", 0xfffffff0u), false, "transit record too large: 4294967280 > 1048616"},
      {"tampered box", [] { Bytes r = rawRecord(0, "hello"); r.back() ^= 1; return r; }(), false,
       "integrity failure: a transit record did not decrypt"},
      {"number 1 first", rawRecord(1, "x"), false, "received out-of-order record"},
      {"truncated", [] { Bytes r = rawRecord(0, "hello"); r.resize(r.size() - 3); return r; }(), true, "unexpected EOF"},
      {"nothing", {}, true, "EOF"},
  };
  for (auto& c : cases) {
    auto [a, b] = connPair();
    ASSERT_TRUE(a->WriteAll(c.wire)) << c.name;
    // The short rows need the close, since the reader would otherwise wait for the missing bytes.
    if (c.closeAfter) (void)a->Close();
    TransportCryptor reader(b, kKey, kRecordSenderKey, kRecordReceiverKey);
    auto r = reader.readRecord();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().contains(c.error)) << c.name << ": " << r.error().text();
    // A second read must give the identical text, which shows that the first error is kept rather
    // than a new one met further along the stream.
    auto again = reader.readRecord();
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().text(), r.error().text()) << c.name;
  }
}

class TransitLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = localAddresses;
    localAddresses = [] { return std::vector<std::string>{}; };
  }
  void TearDown() override { localAddresses = saved_; }
  LocalAddressLister saved_;
};

TEST_F(TransitLoopback, CreatorAndJoinerMeetDirectly) {
  FileTransport creator("", kKey, true);
  ASSERT_TRUE(creator.listen());
  auto msg = creator.makeTransitMsg();
  ASSERT_TRUE(msg);
  ASSERT_EQ(msg->Hints.size(), 1u);
  EXPECT_EQ(msg->Hints[0].Hostname, "127.0.0.1");
  EXPECT_EQ(msg->Abilities, (std::vector<std::string>{"direct-tcp-v1", "relay-v1"}));

  FileTransport joiner("", kKey, true);
  // The joiner has not called listen, so it has no address to offer and its hint list is empty.
  auto jmsg = joiner.makeTransitMsg();
  ASSERT_TRUE(jmsg);
  EXPECT_TRUE(jmsg->Hints.empty());

  // Starts as a failure, so a thread that never stores its result makes the assertion below fail
  // with "not run".
  Result<net::Conn> accepted = Fail("not run");
  // Accepting and connecting each wait for the other's handshake lines, so they cannot run one
  // after the other on a single thread.
  std::jthread t([&] { accepted = creator.acceptConnection(Context::Background()); });
  // The same address twice is dialled once.
  TransitMsg twice = *msg;
  twice.Hints.push_back(msg->Hints[0]);
  net::Conn c = joiner.connectDirect(twice);
  // The join comes before accepted is read, because the thread writes that variable.
  t.join();
  ASSERT_TRUE(c);
  ASSERT_TRUE(accepted) << accepted.error().text();
  TransportCryptor cw(*accepted, kKey, kRecordReceiverKey, kRecordSenderKey), jr(c, kKey, kRecordSenderKey, kRecordReceiverKey);
  ASSERT_TRUE(cw.writeRecord(AsBytes("through")));
  auto got = jr.readRecord();
  ASSERT_TRUE(got);
  EXPECT_EQ(AsText(*got), "through");
}

// A listener that runs `serve` on every connection it accepts and counts them.
struct FakePeer {
  // Port 0 lets the system pick a free port; hint() then passes on the real one.
  std::unique_ptr<net::TcpListener> l = *net::Listen("127.0.0.1:0");
  // Atomic because the test thread reads it while the accept loop may still be counting.
  std::atomic<int> accepted{0};
  std::vector<std::jthread> conns;
  std::jthread loop;
  explicit FakePeer(std::function<void(net::Conn)> serve) {
    loop = std::jthread([this, serve] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        accepted++;
        conns.emplace_back(serve, *c);
      }
    });
  }
  // Closing the listener makes Accept fail and ends the loop. The loop is joined before conns is
  // cleared, as it is the thread that adds to conns; clearing then joins each serving thread, so a
  // serve function must end on its own once its connection closes.
  ~FakePeer() {
    (void)l->Close();
    loop.join();
    conns.clear();
  }
  TransitHintsV1 hint() const { return {"127.0.0.1", l->Port(), 0, "direct-tcp-v1", std::nullopt}; }
};

TEST_F(TransitLoopback, WrongSenderLineAndSilentPeerGiveNoConnection) {
  // Sends a well-formed sender line made from a different key, then reads so that the connection
  // stays open while the joiner judges the line.
  FakePeer liar([](net::Conn c) {
    (void)c->WriteAll(senderLine(Bytes(32, 1)));
    Bytes rest(100);
    (void)c->Read(rest);
  });
  FakePeer silent([](net::Conn c) {
    Bytes rest(1);
    (void)c->Read(rest);  // ends when the joiner gives up and closes
  });
  FileTransport joiner("", kKey, true);
  // The silent peer sends nothing, so only this timeout ends the wait; 300 ms keeps the test
  // short.
  joiner.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(joiner.connectDirect(TransitMsg{{}, {liar.hint()}}), nullptr);
  EXPECT_EQ(joiner.connectDirect(TransitMsg{{}, {silent.hint()}}), nullptr);
  // Confirms that the peer was really reached, so the null result comes from the handshake and not
  // from a failed dial.
  EXPECT_EQ(liar.accepted.load(), 1);
}

TEST_F(TransitLoopback, RelayEntriesAreDialledOncePerEntry) {
  FakePeer relay([](net::Conn c) {
    // 104 is the length of a relay request line, as checked in TransitLines. The reply "no"
    // refuses the request.
    Bytes line(104);
    if (c->ReadFull(line)) (void)c->WriteAll(std::string_view("no\n"));
  });
  TransitHintsV1 relayHint{"", 0, 0, "relay-v1",
                           std::vector<TransitHintsV1Hint>{{"127.0.0.1", relay.l->Port(), 2, "direct-tcp-v1"},
                                                           {"127.0.0.1", relay.l->Port(), 2, "direct-tcp-v1"}}};
  FileTransport joiner("", kKey, true);
  EXPECT_EQ(joiner.connectViaRelay(TransitMsg{{}, {relayHint}}), nullptr);
  // Both identical entries are dialled, unlike direct hints, where a repeated address is dialled
  // once.
  EXPECT_EQ(relay.accepted.load(), 2);
}

TEST_F(TransitLoopback, AcceptEndsWithTheContext) {
  FileTransport creator("", kKey, true);
  ASSERT_TRUE(creator.listen());
  Ctx ctx = Context::WithCancel(Context::Background());
  // The cancel may land before or during the accept; either way the call must return with the
  // context's error.
  std::jthread canceller([&] { ctx->Cancel(); });
  auto r = creator.acceptConnection(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
}

// Line lengths are part of the wire format, since a peer may read a fixed number of bytes. The
// receiver line is two bytes longer than the sender line, as its role word is two letters longer.
TEST(TransitLines, Lengths) {
  EXPECT_EQ(relayRequestLine(kKey, "0123456789abcdef").size(), 104u);
  EXPECT_EQ(senderLine(kKey).size(), 87u);
  EXPECT_EQ(receiverLine(kKey).size(), 89u);
}

}  // namespace
}  // namespace zorv::wormhole::magic
