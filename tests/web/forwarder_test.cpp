// The forwarder without a relay: its two relay connections are loopback TCP pairs whose other
// ends are either a second forwarder or the test speaking the wire format itself.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "crypt/crypt.hpp"
#include "web/forwarder.hpp"

namespace zorv::web {
namespace {

using namespace std::chrono_literals;

const std::vector<uint8_t> kKey(32, 7);

std::pair<net::Conn, net::Conn> tcpPair() {
  auto l = net::Listen("127.0.0.1:0");
  EXPECT_TRUE(l);
  // Accept waits on its own thread so that Dial can run on this one. The lambda holds l by
  // reference, so fut.get() has to return before l goes out of scope.
  auto fut = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto a = net::Dial((*l)->Addr(), 5s);
  auto b = fut.get();
  EXPECT_TRUE(a && b);
  return {*a, *b};
}

std::pair<comm::CommPtr, comm::CommPtr> commPair() {
  auto [a, b] = tcpPair();
  return {std::make_shared<comm::Comm>(a), std::make_shared<comm::Comm>(b)};
}

struct Decoded {
  uint64_t id = 0;
  ForwardType type{};
  std::string payload;
};

Decoded decode(const std::vector<uint8_t>& frame) {
  auto plain = crypt::Decrypt(frame, kKey);
  EXPECT_TRUE(plain);
  Decoded d;
  // The id is stored with its lowest byte first, so the loop starts at byte 7 and shifts down to
  // byte 0. Bytes 2a 01 followed by six zeros give 0x012a, which is 298.
  for (int i = 7; i >= 0; --i) d.id = (d.id << 8) | (*plain)[i];
  d.type = static_cast<ForwardType>((*plain)[8]);
  d.payload.assign(plain->begin() + kForwardHeaderSize, plain->end());
  return d;
}

// Reads whatever arrives on c until end of stream.
std::string readAll(const net::Conn& c) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = c->Read(buf);
    // A read error ends the loop just as end of stream does, so callers compare the text to notice
    // a connection that broke early.
    if (!n) return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

bool waitUntil(const std::function<bool()>& cond) {
  // 3000 rounds of 10 ms allow about 30 seconds. The check after the loop covers a condition that
  // came true during the last sleep.
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A sending-side forwarder whose peer is the test: `peer` holds the far ends of its two relay
// connections, and `server` the listener the forwarder dials.
struct RawPeerFixture : ::testing::Test {
  std::unique_ptr<net::TcpListener> server;
  std::array<comm::CommPtr, 2> peer;
  std::unique_ptr<TCPForwarder> fw;

  void SetUp() override {
    server = std::move(*net::Listen("127.0.0.1:0"));
    std::array<comm::CommPtr, 2> mine;
    // Index i joins mine[i] to peer[i], so what the test writes to peer[0] reaches the forwarder
    // on its relay connection 0.
    for (int i = 0; i < 2; ++i) std::tie(mine[i], peer[i]) = commPair();
    ForwarderTimings t;
    t.pendingCleanup = 50ms;
    // The flag true makes this the sending side, which dials server's address on an OPEN;
    // PairFixture passes false for the receiving side.
    fw = std::make_unique<TCPForwarder>(mine, kKey, true, server->Addr(), t);
    fw->Start();
  }
  void TearDown() override {
    fw->Stop();
    for (auto& p : peer) p->Close();
  }
  void send(int conn, uint64_t id, ForwardType type, std::string_view payload = {}) {
    // The header and payload are encoded first and sealed as one, so decode() has to decrypt
    // before it can read the id. A failed ASSERT here leaves only send(), not the test that called
    // it.
    auto m = EncodeForwardMessage(id, type, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    ASSERT_TRUE(peer[conn]->Write(*crypt::Encrypt(m, kKey)));
  }
  // The next message the forwarder sends on relay connection 1 of the given type.
  Decoded next(ForwardType type) {
    // Messages of other types are read and thrown away, so calls must follow the order of arrival:
    // asking for CLOSE first would lose a DATA ahead of it. A failed read gives a Decoded with id
    // 0.
    for (;;) {
      auto f = peer[1]->Read();
      EXPECT_TRUE(f) << f.error().text();
      if (!f) return {};
      auto d = decode(*f);
      if (d.type == type) return d;
    }
  }
};

TEST_F(RawPeerFixture, DataThatOvertakesOpenArrivesFirstAndInOrder) {
  send(1, 42, ForwardType::Data, "first ");
  send(1, 42, ForwardType::Data, "second ");
  // The two relay connections have no order between them. Waiting until the stream is pending
  // makes sure that DATA on connection 1 was taken in before the OPEN leaves on connection 0.
  ASSERT_TRUE(waitUntil([&] { return fw->PendingCount() == 1; }));
  send(0, 42, ForwardType::Open);
  send(1, 42, ForwardType::Data, "third");
  auto local = server->Accept();
  ASSERT_TRUE(local);
  std::string got;
  std::vector<uint8_t> buf(100);
  // TCP may join or split the three payloads, so the loop counts bytes: 6 + 7 + 5 = 18.
  while (got.size() < 18) {
    auto n = (*local)->Read(buf);
    ASSERT_TRUE(n);
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, "first second third");
  // The server's answer travels back as DATA, and its end as a CLOSE after it.
  ASSERT_TRUE((*local)->WriteAll(std::string_view("answer")));
  (void)(*local)->Close();
  EXPECT_EQ(next(ForwardType::Data).payload, "answer");
  EXPECT_EQ(next(ForwardType::Close).id, 42u);
}

TEST_F(RawPeerFixture, CloseForUnknownIdIsRecordedAndLaterDataDropped) {
  send(0, 7, ForwardType::Close);
  ASSERT_TRUE(waitUntil([&] { return fw->IsClosed(7); }));
  send(1, 7, ForwardType::Data, "late");
  // A CLOSE for the stream the OPEN would name: the forwarder neither dials nor holds data.
  send(0, 7, ForwardType::Open);
  // Stream 8 serves as a marker. Its CLOSE follows the OPEN for 7 on the same connection, so once
  // 8 is recorded the OPEN has been read, and the zero counts below say something about it.
  send(0, 8, ForwardType::Close);
  ASSERT_TRUE(waitUntil([&] { return fw->IsClosed(8); }));
  EXPECT_EQ(fw->PendingCount(), 0u);
  EXPECT_EQ(fw->ActiveCount(), 0u);
}

TEST_F(RawPeerFixture, OverfullPendingBufferClosesTheStream) {
  // The <= sends one message more than the limit. No OPEN is ever sent for 99, so nothing can
  // drain the buffer.
  for (size_t i = 0; i <= kForwardMaxPending; ++i) send(1, 99, ForwardType::Data, "x");
  auto c = next(ForwardType::Close);
  EXPECT_EQ(c.id, 99u);
  EXPECT_TRUE(fw->IsClosed(99));
  EXPECT_EQ(fw->PendingCount(), 0u);
}

TEST_F(RawPeerFixture, UpdateLocalServerAddrClosesEveryStreamWithClose) {
  send(0, 1, ForwardType::Open);
  send(0, 2, ForwardType::Open);
  auto a = server->Accept();
  auto b = server->Accept();
  ASSERT_TRUE(a && b);
  // An accepted connection shows only that the forwarder's dial got through, not that it has
  // counted the stream. Changing the address earlier could miss one of the two.
  ASSERT_TRUE(waitUntil([&] { return fw->ActiveCount() == 2; }));
  fw->UpdateLocalServerAddr("127.0.0.1:1");
  // A set, because the two CLOSE messages may come in either order. The same id sent twice would
  // leave one element and fail the comparison.
  std::set<uint64_t> ids{next(ForwardType::Close).id, next(ForwardType::Close).id};
  EXPECT_EQ(ids, (std::set<uint64_t>{1, 2}));
  EXPECT_EQ(readAll(*a), "");  // the local connections were closed too
  EXPECT_EQ(fw->ActiveCount(), 0u);
}

TEST_F(RawPeerFixture, BadFramesAreDroppedAndUnknownTypeClosesItsStream) {
  ASSERT_TRUE(peer[0]->Write(std::string_view("not sealed at all")));
  ASSERT_TRUE(peer[0]->Write(*crypt::Encrypt(std::vector<uint8_t>(5, 0), kKey)));  // under a header
  // This goes over the connection that carried both bad frames, so a successful Accept shows that
  // its reader dropped them and went on.
  send(0, 5, ForwardType::Open);
  auto local = server->Accept();
  ASSERT_TRUE(local);
  send(1, 5, static_cast<ForwardType>(4));
  EXPECT_EQ(next(ForwardType::Close).id, 5u);
  EXPECT_EQ(readAll(*local), "");
}

TEST_F(RawPeerFixture, FailedDialTellsThePeer) {
  // The test counts on nothing listening on port 1, so the dial for the OPEN is refused and the
  // CLOSE is the peer's only sign of it.
  fw->UpdateLocalServerAddr("127.0.0.1:1");
  send(0, 11, ForwardType::Open);
  EXPECT_EQ(next(ForwardType::Close).id, 11u);
  EXPECT_EQ(fw->ForwardConnection(tcpPair().first).error().text(), "ForwardConnection only for receiver");
}

// A receiving and a sending forwarder joined back to back, the sender dialling `server`.
struct PairFixture : ::testing::Test {
  std::unique_ptr<net::TcpListener> server, front;
  std::unique_ptr<TCPForwarder> recv, send;

  void SetUp() override {
    server = std::move(*net::Listen("127.0.0.1:0"));
    front = std::move(*net::Listen("127.0.0.1:0"));
    std::array<comm::CommPtr, 2> r, s;
    for (int i = 0; i < 2; ++i) std::tie(r[i], s[i]) = commPair();
    // The receiving side gets its connections through ForwardConnection and dials nothing, hence
    // the empty address.
    recv = std::make_unique<TCPForwarder>(r, kKey, false, "");
    send = std::make_unique<TCPForwarder>(s, kKey, true, server->Addr());
    recv->Start();
    send->Start();
  }
  void TearDown() override {
    recv->Stop();
    send->Stop();
  }
  // A client connected through the forwarders, and the server's end of it.
  std::pair<net::Conn, net::Conn> connect() {
    auto client = net::Dial(front->Addr(), 5s);
    auto accepted = front->Accept();
    EXPECT_TRUE(client && accepted);
    // This has to come before server->Accept(): handing over the connection is what makes the
    // other forwarder dial the server. One connection at a time also keeps each client matched
    // with its own far end.
    EXPECT_TRUE(recv->ForwardConnection(*accepted));
    auto far = server->Accept();
    EXPECT_TRUE(far);
    return {*client, *far};
  }
};

TEST_F(PairFixture, AServerThatClosesRightAfterAnsweringDeliversItAll) {
  auto [client, far] = connect();
  std::string big(5 << 20, '\0');
  // i * 131 alone repeats every 256 bytes; adding i / 7 stretches that to 896, so data shifted by
  // 256 bytes no longer looks the same.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 7);
  ASSERT_TRUE(client->WriteAll(std::string_view("request")));
  std::vector<uint8_t> buf(7);
  // Seven bytes are the whole of "request". Reading them all before answering leaves no unread
  // input when the server end closes, which could otherwise reset the connection.
  ASSERT_TRUE(far->ReadFull(buf));
  ASSERT_TRUE(far->WriteAll(big));
  (void)far->Close();
  std::string got = readAll(client);
  EXPECT_EQ(got.size(), big.size());
  // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch does not print 5 MiB twice.
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(waitUntil([&] { return recv->ActiveCount() == 0 && send->ActiveCount() == 0; }));
}

TEST_F(PairFixture, ManyStreamsAtOnceKeepTheirBytesApart) {
  constexpr int kStreams = 8;
  std::vector<std::jthread> workers;
  std::atomic<int> good{0};
  std::vector<std::pair<net::Conn, net::Conn>> ends;
  for (int i = 0; i < kStreams; ++i) ends.push_back(connect());
  for (int i = 0; i < kStreams; ++i) {
    workers.emplace_back([&, i] {
      // Each stream has its own letter and length, from 300000 bytes of 'a' to 307000 of 'h', so a
      // stray byte or a missing one breaks the comparison.
      std::string data(300000 + i * 1000, static_cast<char>('a' + i));
      // The echo runs beside the writer so that the data is drained while it is sent. Its Close is
      // what lets readAll return. Declared after data, it is joined before data goes away.
      std::jthread echo([&] {
        std::vector<uint8_t> buf(data.size());
        if (ends[i].second->ReadFull(buf)) (void)ends[i].second->WriteAll(buf);
        (void)ends[i].second->Close();
      });
      (void)ends[i].first->WriteAll(data);
      if (readAll(ends[i].first) == data) ++good;
    });
  }
  // Destroying a jthread joins it, so clear() waits for all the workers before good is read.
  workers.clear();
  EXPECT_EQ(good, kStreams);
}

}  // namespace
}  // namespace zorv::web
