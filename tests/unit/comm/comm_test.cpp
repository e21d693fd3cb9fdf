#include "comm/comm.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace zorv::comm {
namespace {

using namespace std::chrono_literals;

// A Comm on one end of a loopback connection and the raw socket on the other, so tests can put
// arbitrary bytes on the wire.
struct Wire {
  CommPtr comm;
  net::Conn raw;
};

Wire makeWire() {
  auto l = net::Listen("127.0.0.1:0");
  EXPECT_TRUE(l);
  auto c = NewConnection((*l)->Addr());
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  auto s = (*l)->Accept();
  EXPECT_TRUE(s);
  return {*c, *s};
}

std::vector<uint8_t> header(std::string_view magic, uint32_t len) {
  std::vector<uint8_t> h(magic.begin(), magic.end());
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(len >> (8 * i)));
  return h;
}

std::string readRaw(net::TcpConn& c, size_t n) {
  std::string s(n, '\0');
  EXPECT_TRUE(c.ReadFull(std::span(reinterpret_cast<uint8_t*>(s.data()), n)));
  return s;
}

TEST(CommFrame, WriteProducesTheFrameAndReturnsLengthPlusEight) {
  auto w = makeWire();
  auto n = w.comm->Write("hello");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 13u);
  EXPECT_EQ(readRaw(*w.raw, 13), std::string("zorv\x05\0\0\0hello", 13));
}

TEST(CommFrame, EmptyAndOrdinaryPayloadsRoundTrip) {
  auto w = makeWire();
  auto peer = New(w.raw);
  for (std::string_view p : {std::string_view(""), std::string_view("x"), std::string_view("a frame")}) {
    auto n = w.comm->Write(p);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, p.size() + 8);
    auto got = peer->Read();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(std::string(got->begin(), got->end()), p);
  }
}

TEST(CommFrame, LengthLimitIsInclusive) {
  auto w = makeWire();
  // 64 MiB through loopback takes longer than the default payload bound under a sanitizer on a
  // loaded machine (17 s once); the bound is not what this test is about.
  w.comm->SetPayloadDeadline(std::chrono::minutes(5));
  std::vector<uint8_t> big(kMaxPayload, 0x5a);
  big.back() = 0x01;
  std::jthread writer([&] {
    auto h = header("zorv", kMaxPayload);
    EXPECT_TRUE(w.raw->WriteAll(h));
    EXPECT_TRUE(w.raw->WriteAll(big));
  });
  auto got = w.comm->Read();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 67108864u);
  EXPECT_TRUE(*got == big);
}

TEST(CommFrame, OversizedLengthIsRefusedAndNoPayloadIsRead) {
  auto w = makeWire();
  auto h = header("zorv", kMaxPayload + 1);
  ASSERT_TRUE(w.raw->WriteAll(h));
  ASSERT_TRUE(w.raw->WriteAll(std::string_view("rest")));
  auto got = w.comm->Read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "message too large: 67108865 > 67108864");
  EXPECT_EQ(readRaw(*w.comm->Connection(), 4), "rest");
}

TEST(CommFrame, WrongMagicIsShownInHexAndNothingMoreIsRead) {
  struct Case {
    std::string magic, hex;
  };
  const Case cases[] = {{"ZORV", "5a4f5256"}, {std::string("\0\x01\xfe\xff", 4), "0001feff"}, {"zorw", "7a6f7277"}};
  for (const auto& c : cases) {
    auto w = makeWire();
    ASSERT_TRUE(w.raw->WriteAll(c.magic));
    ASSERT_TRUE(w.raw->WriteAll(std::string_view("tail")));
    auto got = w.comm->Read();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "initial bytes are not magic: " + c.hex);
    EXPECT_EQ(readRaw(*w.comm->Connection(), 4), "tail");
  }
}

TEST(CommFrame, PeerClosingBetweenFramesIsEOFAndWithinOneIsUnexpectedEOF) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string err;
  };
  auto partial = header("zorv", 10);
  partial.insert(partial.end(), {'a', 'b', 'c'});
  const Case cases[] = {
      {"between frames", {}, "EOF"},
      {"inside the magic", {'z', 'o'}, "unexpected EOF"},
      {"inside the length", {'z', 'o', 'r', 'v', 1}, "unexpected EOF"},
      {"inside the payload", partial, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto w = makeWire();
    ASSERT_TRUE(w.raw->WriteAll(header("zorv", 2)));
    ASSERT_TRUE(w.raw->WriteAll(std::string_view("ok")));
    ASSERT_TRUE(w.raw->WriteAll(c.bytes));
    ASSERT_TRUE(w.raw->Close());
    ASSERT_TRUE(w.comm->Read()) << c.name;
    auto got = w.comm->Read();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.err) << c.name;
  }
}

TEST(CommFrame, ConcurrentWritersNeverInterleave) {
  auto w = makeWire();
  auto peer = New(w.raw);
  constexpr int kThreads = 6, kFrames = 300;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kFrames; ++i) {
          // Sizes up to ~300 KiB make the socket take frames in pieces.
          size_t size = 8 + static_cast<size_t>((i * 7919 + t * 104729) % 300000);
          std::vector<uint8_t> p(size, static_cast<uint8_t>('A' + t));
          std::memcpy(p.data(), &t, sizeof t);
          std::memcpy(p.data() + 4, &i, sizeof i);
          if (!w.comm->Send(p)) ++failures;
        }
      });
    }
    // On a failed assertion the writers must not stay blocked on a socket nobody reads.
    struct CloseFirst {
      Wire& w;
      ~CloseFirst() {
        w.comm->Close();
        (void)w.raw->Close();
      }
    } closeFirst{w};
    std::map<int, int> next;
    for (int n = 0; n < kThreads * kFrames; ++n) {
      auto got = peer->Read();
      ASSERT_TRUE(got) << got.error().text();
      int t = 0, i = 0;
      std::memcpy(&t, got->data(), sizeof t);
      std::memcpy(&i, got->data() + 4, sizeof i);
      ASSERT_TRUE(t >= 0 && t < kThreads);
      EXPECT_EQ(i, next[t]++) << "frames of one writer arrive in order";
      // One assertion per frame: a per-byte assertion makes this take minutes under the sanitizers.
      auto mixed = std::find_if(got->begin() + 8, got->end(),
                                [t](uint8_t b) { return b != static_cast<uint8_t>('A' + t); });
      ASSERT_TRUE(mixed == got->end()) << "frame " << n << " mixes writers";
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST(CommFrame, CloseEndsAReadBlockedInAnotherThread) {
  auto w = makeWire();
  Result<std::vector<uint8_t>> got;
  std::jthread reader([&] { got = w.comm->Read(); });
  std::this_thread::sleep_for(50ms);
  w.comm->Close();
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().contains("use of closed network connection")) << got.error().text();
}

TEST(CommFrame, IdleBetweenFramesNeverTimesOutButAStalledPayloadDoes) {
  auto w = makeWire();
  w.comm->SetPayloadDeadline(30ms);
  // Each frame's bytes go out in one write: on a loaded machine a writer can be held up for
  // longer than 30 ms between two writes, which would be a stalled payload of the test's own.
  auto frame = [](std::string_view payload, uint32_t len) {
    auto bytes = header("zorv", len);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  };
  ASSERT_TRUE(w.raw->WriteAll(frame("1", 1)));
  ASSERT_TRUE(w.comm->Read());
  // Idle for several payload deadlines: the wait for a header has no limit.
  std::jthread late([&] {
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(w.raw->WriteAll(frame("2", 1)));
  });
  auto second = w.comm->Read();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)[0], '2');
  late.join();

  ASSERT_TRUE(w.raw->WriteAll(frame("ab", 10)));
  auto stalled = w.comm->Read();
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().contains("i/o timeout")) << stalled.error().text();
}

TEST(CommFrame, PayloadBeyondTheLengthFieldIsRefusedBeforeSending) {
  auto w = makeWire();
  size_t size = size_t{UINT32_MAX} + 1;
  // Zero pages mapped on demand; nothing of it is ever touched.
  void* mem = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  auto n = w.comm->Write(std::span(static_cast<const uint8_t*>(mem), size));
  munmap(mem, size);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "payload too large for a frame: 4294967296 bytes");
  // The stream is still in step for the next frame.
  ASSERT_TRUE(w.comm->Write("after"));
  EXPECT_EQ(readRaw(*w.raw, 13), std::string("zorv\x05\0\0\0after", 13));
}

TEST(CommFrame, DialFailureIsWrapped) {
  std::string addr;
  {
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->Addr();
  }
  auto c = NewConnection(addr, 2s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "comm.NewConnection failed: dial tcp " + addr + ": connect: connection refused");
}

TEST(CommDuration, GoDurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  const Case cases[] = {
      {0s, "0s"},          {30s, "30s"},       {300ms, "300ms"},         {1500ms, "1.5s"},
      {90s, "1m30s"},      {3h, "3h0m0s"},     {1234567ns, "1.234567ms"}, {1500ns, "1.5µs"},
      {999ns, "999ns"},    {-2s, "-2s"},       {61min + 1s, "1h1m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text);
}

}  // namespace
}  // namespace zorv::comm
