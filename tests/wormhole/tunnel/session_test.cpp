// The multiplexer against a hand-driven peer that reads and writes raw frames, and two sessions
// joined end to end carrying real HTTP between curl and python's http.server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "pipes.hpp"
#include "tunnel/plainlog.hpp"
#include "tunnel/tunnel.hpp"

namespace zorv::wormhole::tunnel {
namespace {

using testing::MemEnd;
using testing::MemQueue;
using testing::MemPipe;

std::span<const uint8_t> sv(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void put(MemEnd& peer, FrameType t, uint64_t id, std::string_view payload = {}) {
  ASSERT_TRUE(peer.WriteRecord(Encode(t, id, sv(payload))));
}

// Session control: close frames of stream 0 (keep-alives, read counts).
bool isControl(const std::vector<uint8_t>& record) {
  auto f = Decode(record);
  return f && f->type == FrameType::Close && f->id == 0;
}

// The next frame of a stream; session control in between is skipped.
Frame next(MemEnd& peer) {
  for (;;) {
    auto r = peer.ReadRecord();
    EXPECT_TRUE(r) << "the session's pipe ended";
    if (!r) return Frame{FrameType::Close, ~0ull, {}};
    if (isControl(*r)) continue;
    auto f = Decode(*r);
    EXPECT_TRUE(f);
    return f ? *f : Frame{FrameType::Close, ~0ull, {}};
  }
}

std::optional<std::vector<uint8_t>> tryNextStreamRecord(MemEnd& peer) {
  for (auto r = peer.TryRead(); r; r = peer.TryRead()) {
    if (!isControl(*r)) return r;
  }
  return std::nullopt;
}

std::string text(const Frame& f) { return std::string(f.payload.begin(), f.payload.end()); }

std::string readAll(TunnelConn& c) {
  std::string out;
  std::vector<uint8_t> buf(3);  // small, so a chunk takes several reads
  for (;;) {
    auto n = c.Read(buf);
    if (!n) {
      EXPECT_EQ(n.error().text(), "EOF");
      return out;
    }
    out.append(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = MemPipe();
    mine = a;
    peer = b;
    s = NewSession(mine);
  }
  void TearDown() override { (void)s->Close(); }
  std::shared_ptr<MemEnd> mine, peer;
  SessionPtr s;
};

TEST_F(SessionTest, BadRecordsAreLoggedAndSkipped) {
  std::vector<std::string> lines;
  std::mutex mu;
  SetPlainLogOutput([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  ASSERT_TRUE(peer->WriteRecord(std::vector<uint8_t>(12, 1)));
  ASSERT_TRUE(peer->WriteRecord(std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, 'x'}));
  ASSERT_TRUE(peer->WriteRecord(Encode(static_cast<FrameType>(0), 1, {})));
  ASSERT_TRUE(peer->WriteRecord(Encode(static_cast<FrameType>(4), 1, {})));
  put(*peer, FrameType::Open, 7, "peer");
  auto c = s->Listen()->Accept();
  SetPlainLogOutput(nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->ID(), 7u);
  const char* want[] = {"tunnel session: decode error: tunnel: message too short: 12",
                        "tunnel session: decode error: tunnel: incomplete message: have 14, need 22",
                        "tunnel session: decode error: tunnel: unknown message type: 0x00",
                        "tunnel session: decode error: tunnel: unknown message type: 0x04"};
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // "2026/12/16 01:02:03 " then the message
    EXPECT_EQ(lines[i].substr(20), std::string(want[i]) + "\n");
    EXPECT_EQ(lines[i][4], '/');
  }
}

TEST_F(SessionTest, DialNumbersStreamsAndAnnouncesThem) {
  auto a = s->Dial(nullptr, "127.0.0.1:5555");
  auto b = s->Dial(nullptr, "[::1]:80");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->ID(), 1u);
  EXPECT_EQ((*b)->ID(), 2u);
  Frame f1 = next(*peer), f2 = next(*peer);
  EXPECT_EQ(f1.type, FrameType::Open);
  EXPECT_EQ(f1.id, 1u);
  EXPECT_EQ(text(f1), "127.0.0.1:5555");
  EXPECT_EQ(f2.id, 2u);
  EXPECT_EQ(text(f2), "[::1]:80");

  // The peer answers on stream 1; deadlines in the past change nothing.
  (*a)->SetDeadline(net::Clock::now() - std::chrono::hours(1));
  put(*peer, FrameType::Data, 1, "hello");
  std::vector<uint8_t> buf(16);
  auto n = (*a)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "hello");
  ASSERT_TRUE((*b)->Write(sv("up")));
  Frame d = next(*peer);
  EXPECT_EQ(d.type, FrameType::Data);
  EXPECT_EQ(d.id, 2u);
  EXPECT_EQ(text(d), "up");
}

TEST_F(SessionTest, StoppedSessionRefusesEverything) {
  auto d = s->Dial(nullptr, "x");
  ASSERT_TRUE(d);
  EXPECT_EQ(next(*peer).type, FrameType::Open);
  put(*peer, FrameType::Open, 9);
  auto accepted = s->Listen()->Accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(s->Close());
  EXPECT_TRUE(s->Stopped());

  auto again = s->Dial(nullptr, "y");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "use of closed network connection");
  EXPECT_FALSE(tryNextStreamRecord(*peer)) << "a dial on a stopped session sent a frame";
  for (auto& c : {*d, *accepted}) {
    EXPECT_TRUE(c->Closed());
    auto w = c->Write(sv("z"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "use of closed network connection");
    std::vector<uint8_t> buf(4);
    auto r = c->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "EOF");
  }
  auto acc = s->Listen()->Accept();
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error().text(), "use of closed network connection");
}

TEST_F(SessionTest, PeerGoingAwayStopsTheSession) {
  put(*peer, FrameType::Open, 1);
  auto c = s->Listen()->Accept();
  ASSERT_TRUE(c);
  put(*peer, FrameType::Data, 1, "last words");
  ASSERT_TRUE(peer->Close());
  // What arrived before the pipe failed is still read, then the end.
  EXPECT_EQ(readAll(**c), "last words");
  EXPECT_FALSE(s->Listen()->Accept());
  EXPECT_TRUE(s->Stopped());
}

TEST_F(SessionTest, StreamEnds) {
  auto ln = s->Listen();
  // Stream 3: data, then an empty data frame: the reader sees the data, then end-of-stream.
  put(*peer, FrameType::Open, 3);
  put(*peer, FrameType::Data, 3, "abc");
  put(*peer, FrameType::Data, 3, "");
  // Stream 4: data then close; the data is delivered in full before the end.
  put(*peer, FrameType::Open, 4);
  put(*peer, FrameType::Data, 4, "first,");
  put(*peer, FrameType::Data, 4, "second");
  put(*peer, FrameType::Close, 4);
  put(*peer, FrameType::Data, 4, "after the end");  // dropped
  put(*peer, FrameType::Open, 5);
  auto s3 = ln->Accept(), s4 = ln->Accept(), s5 = ln->Accept();
  ASSERT_TRUE(s3 && s4 && s5);
  // Stream 5's open was read after stream 4's close, so stream 4 has ended by now.
  EXPECT_TRUE((*s4)->Closed());
  EXPECT_EQ(readAll(**s3), "abc");
  std::vector<uint8_t> buf(4);
  EXPECT_FALSE((*s3)->Read(buf)) << "end-of-stream is not repeated";
  EXPECT_EQ(readAll(**s4), "first,second");

  auto w = (*s4)->Write(sv("late"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "use of closed network connection");

  // Closing twice sends one close; closing a stream the peer ended sends none. Stream 5's data
  // frame behind them shows that nothing else went out.
  EXPECT_TRUE((*s3)->Close());
  EXPECT_TRUE((*s3)->Close());
  EXPECT_TRUE((*s4)->Close());
  ASSERT_TRUE((*s5)->Write(sv("marker")));
  Frame f = next(*peer);
  EXPECT_EQ(f.type, FrameType::Close);
  EXPECT_EQ(f.id, 3u);
  EXPECT_TRUE(f.payload.empty());
  f = next(*peer);
  EXPECT_EQ(f.type, FrameType::Data);
  EXPECT_EQ(f.id, 5u);
  EXPECT_EQ(text(f), "marker");

  // An empty Write is an empty data frame: the peer's end-of-stream.
  ASSERT_TRUE((*s5)->Write({}));
  f = next(*peer);
  EXPECT_EQ(f.type, FrameType::Data);
  EXPECT_TRUE(f.payload.empty());
}

TEST_F(SessionTest, SixtyFifthUnacceptedOpenIsRefused) {
  for (uint64_t id = 1; id <= 65; ++id) put(*peer, FrameType::Open, id);
  Frame f = next(*peer);
  EXPECT_EQ(f.type, FrameType::Close);
  EXPECT_EQ(f.id, 65u);
  // The listener's close does not take it out of the session: the queue still holds 64.
  ASSERT_TRUE(s->Listen()->Close());
  EXPECT_FALSE(s->Listen()->Accept());
  put(*peer, FrameType::Open, 66);
  f = next(*peer);
  EXPECT_EQ(f.id, 66u);
  EXPECT_EQ(f.type, FrameType::Close);
}

TEST_F(SessionTest, SlowReaderHoldsUpTheSessionButLosesNothing) {
  put(*peer, FrameType::Open, 1);
  auto c = s->Listen()->Accept();
  ASSERT_TRUE(c);
  std::string want;
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i) {
      std::string chunk = fmt::format("<{}>", i);
      put(*peer, FrameType::Data, 1, chunk);
    }
    put(*peer, FrameType::Close, 1);
  });
  for (int i = 0; i < 500; ++i) want += fmt::format("<{}>", i);
  EXPECT_EQ(readAll(**c), want);
  writer.join();
}

// A peer that speaks session control: what it has read is all our writer may have sent beyond
// the window; a count lets the rest follow.
TEST_F(SessionTest, CountingPeerGetsAtMostAWindowUnread) {
  put(*peer, FrameType::Close, 0, "k");
  put(*peer, FrameType::Open, 1);
  auto c = s->Listen()->Accept();
  ASSERT_TRUE(c);
  const std::string piece(kMaxPayload, 'x');
  const size_t pieces = 3 * kStreamWindow / kMaxPayload;
  std::thread writer([&] {
    for (size_t i = 0; i < pieces; ++i) ASSERT_TRUE((*c)->Write(sv(piece)));
  });
  size_t got = 0;
  while (got < kStreamWindow) got += next(*peer).payload.size();
  EXPECT_EQ(got, kStreamWindow);
  // Nothing more comes until the peer counts what it read: the writer waits, alone.
  put(*peer, FrameType::Open, 2);
  auto other = s->Listen()->Accept();
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Write(sv("small answer")));
  Frame f = next(*peer);
  EXPECT_EQ(f.id, 2u);
  EXPECT_EQ(text(f), "small answer");
  std::string count = "w";
  for (int i = 0; i < 8; ++i) count += static_cast<char>(i == 7 ? 1 : 0);
  const uint32_t n = static_cast<uint32_t>(2 * kStreamWindow);
  for (int i = 0; i < 4; ++i) count += static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  put(*peer, FrameType::Close, 0, count);
  while (got < pieces * kMaxPayload) got += next(*peer).payload.size();
  writer.join();
}

// Two sessions end to end: a stream whose reader takes nothing does not hold up another one.
TEST(TunnelFlow, SlowStreamWaitsAlone) {
  auto [a, b] = MemPipe();
  auto serving = NewSession(a);
  auto forwarding = NewSession(b);
  auto slow = forwarding->Dial(nullptr, "slow");
  ASSERT_TRUE(slow);
  auto slowServed = serving->Listen()->Accept();
  ASSERT_TRUE(slowServed);
  std::thread flood([&] {
    const std::string piece(kMaxPayload, 'y');
    // Far more than every queue between the two holds; ends when the stream does.
    for (int i = 0; i < 1000; ++i) {
      if (!(*slowServed)->Write(sv(piece))) return;
    }
  });
  auto quick = forwarding->Dial(nullptr, "quick");
  ASSERT_TRUE(quick);
  auto quickServed = serving->Listen()->Accept();
  ASSERT_TRUE(quickServed);
  ASSERT_TRUE((*quickServed)->Write(sv("pong")));
  // Read on a thread of its own, so that a session held up by the slow stream fails the test
  // within a bound instead of hanging it.
  std::promise<std::string> answer;
  auto got = answer.get_future();
  std::thread reader([&] {
    std::vector<uint8_t> buf(16);
    auto n = (*quick)->Read(buf);
    answer.set_value(n ? std::string(buf.begin(), buf.begin() + static_cast<long>(*n)) : n.error().text());
  });
  const bool answered = got.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  (void)(*slow)->Close();
  (void)(*slowServed)->Close();
  (void)forwarding->Close();
  (void)serving->Close();
  reader.join();
  flood.join();
  ASSERT_TRUE(answered) << "the quick stream got nothing while the slow one was full";
  EXPECT_EQ(got.get(), "pong");
}

// A peer that has sent keep-alives and then falls silent ends the session, with the cause.
TEST(TunnelFlow, SilentPeerEndsTheSession) {
  auto [mine, peer] = MemPipe();
  auto s = NewSession(mine, Liveness{std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
  put(*peer, FrameType::Close, 0, "k");
  put(*peer, FrameType::Open, 1);
  auto c = s->Listen()->Accept();
  ASSERT_TRUE(c);
  std::vector<uint8_t> buf(4);
  auto r = (*c)->Read(buf);  // ends when the session gives up on the peer
  EXPECT_FALSE(r);
  EXPECT_TRUE(s->Stopped());
  auto cause = s->EndCause();
  ASSERT_TRUE(cause);
  EXPECT_TRUE(cause->contains(kPeerSilent)) << cause->text();
  (void)s->Close();
}

// A peer that speaks session control (it sent a keep-alive) and whose pipe then ends without its
// bye was killed or cut off: Forward and Serve return that cause. Without the keep-alive the end
// of the pipe is such a peer's only way to close, and no failure.
TEST(TunnelFlow, PipeEndWithoutByeIsALostPeer) {
  for (bool forward : {false, true}) {
    for (bool speaksControl : {false, true}) {
      auto [mine, peer] = MemPipe();
      auto t = std::make_shared<Tunnel>(NewSession(mine));
      if (speaksControl) put(*peer, FrameType::Close, 0, "k");
      (void)peer->Close();
      auto r = forward ? t->Forward(Context::Background(), "127.0.0.1:0") : t->Serve(Context::Background(), "127.0.0.1:1");
      if (speaksControl) {
        ASSERT_FALSE(r) << forward;
        EXPECT_TRUE(r.error().contains(kPeerLost)) << r.error().text();
      } else {
        EXPECT_TRUE(r) << forward << ": " << r.error().text();
      }
      (void)t->Close();
    }
  }
}

// A pipe whose own close never reaches the other end (a channel stopped before its close went
// out): only the closing side's reading ends.
class LostClose : public RecordIO {
 public:
  LostClose(std::shared_ptr<MemQueue> in, std::shared_ptr<MemQueue> out) : in_(in), end_(in, std::move(out)) {}
  Result<> Close() override {
    in_->close();
    return Ok();
  }
  Result<std::vector<uint8_t>> ReadRecord() override { return end_.ReadRecord(); }
  Result<> WriteRecord(std::span<const uint8_t> record) override { return end_.WriteRecord(record); }

 private:
  std::shared_ptr<MemQueue> in_;
  MemEnd end_;
};

// A closing session says bye, and its peer stops on that at once, without a cause, while a read
// of its stream ends; it does not wait for the pipe or for the silence bound.
TEST(TunnelFlow, ClosingSaysByeAndThePeerStopsAtOnce) {
  auto toServing = std::make_shared<MemQueue>(), toForwarding = std::make_shared<MemQueue>();
  auto serving = NewSession(std::make_shared<LostClose>(toServing, toForwarding));
  auto forwarding = NewSession(std::make_shared<MemEnd>(toForwarding, toServing));
  auto stream = forwarding->Dial(nullptr, "x");
  ASSERT_TRUE(stream);
  ASSERT_TRUE(serving->Listen()->Accept());
  std::promise<bool> ended;
  auto got = ended.get_future();
  std::thread reader([&] {
    std::vector<uint8_t> buf(4);
    ended.set_value(!(*stream)->Read(buf));
  });
  (void)serving->Close();
  const bool stopped = got.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!stopped) toForwarding->close();  // lets the reader go, so that the failure is reported
  reader.join();
  EXPECT_TRUE(stopped) << "the peer's stream still waits after the session closed";
  EXPECT_TRUE(forwarding->Stopped());
  EXPECT_FALSE(forwarding->EndCause());
  (void)forwarding->Close();
}

// Accept errors after the end of the context; no error once the session stopped.
TEST(TunnelCalls, ServeAndForwardReturns) {
  for (bool forward : {false, true}) {
    for (bool stopSession : {false, true}) {
      auto [a, b] = MemPipe();
      auto t = std::make_shared<Tunnel>(NewSession(a));
      auto ctx = Context::WithCancel(Context::Background());
      Result<> r = Fail("not run");
      std::thread th([&] { r = forward ? t->Forward(ctx, "127.0.0.1:0") : t->Serve(ctx, "127.0.0.1:1"); });
      if (stopSession) {
        (void)b->Close();
      } else {
        ctx->Cancel();
      }
      th.join();
      if (stopSession) {
        EXPECT_TRUE(r) << forward << ": " << r.error().text();
      } else {
        ASSERT_FALSE(r) << forward;
        EXPECT_TRUE(r.error().contains("use of closed network connection")) << r.error().text();
      }
      (void)t->Close();
    }
  }
}

TEST(TunnelCalls, ForwardListenFailureIsReturned) {
  auto [a, b] = MemPipe();
  Tunnel t(NewSession(a));
  auto r = t.Forward(Context::Background(), "127.0.0.1:notaport");
  EXPECT_FALSE(r);
  (void)t.Close();
}

// ---- end to end: curl -> Forward -> socketpair -> Serve -> python3 -m http.server ----

std::string sha256File(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char out[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// python3 -m http.server on 127.0.0.1 with a free port, stopped and reaped at the end.
class HttpServer {
 public:
  explicit HttpServer(const std::filesystem::path& dir) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", (char*)nullptr);
      _exit(127);
    }
    ::close(out[1]);
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    FILE* f = fdopen(out[0], "r");
    char line[512];
    if (f && fgets(line, sizeof line, f)) {
      std::string l = line;
      auto at = l.find(" port ");
      if (at != std::string::npos) port_ = std::stoi(l.substr(at + 6));
    }
    if (f) fclose(f);
  }
  ~HttpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

int freePort() {
  auto ln = net::Listen("127.0.0.1:0");
  return ln ? (*ln)->Port() : 0;
}

TEST(TunnelEndToEnd, CurlThroughForwardAndServe) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("zorv-tunnel-{}", getpid());
  fs::create_directories(dir / "out");
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};
  {
    std::ofstream f(dir / "big.bin", std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (int i = 0; i < 100; ++i) {
      for (auto& w : block) w = rng();
      f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  HttpServer http(dir);
  ASSERT_GT(http.port(), 0);

  auto [a, b] = testing::SocketPipe();
  auto serving = std::make_shared<Tunnel>(NewSession(a));
  auto forwarding = std::make_shared<Tunnel>(NewSession(b));
  auto ctx = Context::WithCancel(Context::Background());
  const int port = freePort();
  const std::string listen = fmt::format("127.0.0.1:{}", port);
  Result<> servedResult, forwardResult;
  std::thread server([&] { servedResult = serving->Serve(ctx, fmt::format("127.0.0.1:{}", http.port())); });
  std::thread forwarder([&] { forwardResult = forwarding->Forward(ctx, listen); });

  // Three fetches at once, each its own stream.
  std::vector<std::thread> curls;
  std::vector<int> rcs(3, -1);
  for (int i = 0; i < 3; ++i) {
    curls.emplace_back([&, i] {
      const std::string cmd = fmt::format(
          "curl -sS --retry 50 --retry-delay 1 --retry-connrefused --noproxy '*' -o '{}' http://{}/big.bin",
          (dir / "out" / fmt::format("{}.bin", i)).string(), listen);
      rcs[i] = std::system(cmd.c_str());
    });
  }
  for (auto& t : curls) t.join();
  const std::string want = sha256File(dir / "big.bin");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rcs[i], 0);
    EXPECT_EQ(sha256File(dir / "out" / fmt::format("{}.bin", i)), want) << i;
  }

  // Closing one side's session stops both loops without an error.
  ASSERT_TRUE(serving->Close());
  forwarder.join();
  server.join();
  EXPECT_TRUE(servedResult) << servedResult.error().text();
  EXPECT_TRUE(forwardResult) << forwardResult.error().text();
  (void)forwarding->Close();
}

}  // namespace
}  // namespace zorv::wormhole::tunnel
