#include "compress/compress.hpp"

#include <bit>
#include <cstdio>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace zorv::compress {
namespace {

namespace fs = std::filesystem;

Bytes text(size_t n) {
  static const std::string words = "the quick brown fox jumps over the lazy dog, 0123456789\n";
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(words[(i * 7 + i / 13) % words.size()]);
  return b;
}

Bytes noise(size_t n) {
  std::mt19937 rng(42);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// Byte k appears about twice as often as byte k+1.
Bytes skewed(size_t n) {
  std::mt19937_64 rng(3);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(std::countr_one(rng()));
  return b;
}

Bytes every() {
  Bytes b;
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 256; ++c) b.insert(b.end(), static_cast<size_t>(1 + (c * r) % 7), static_cast<uint8_t>(c));
  return b;
}

void writeFile(const fs::path& p, std::span<const uint8_t> b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs one python3 process that, for each i below n, reads dir/in<i> as d and runs code, which
// writes dir/out<i> (the path is o); returns its exit status. One process for every input: a
// process each (the interpreter's start behind a version shim) took most of a test's time.
int pythonEach(const std::string& code, const fs::path& dir, size_t n) {
  std::string cmd = "python3 -c 'import sys, zlib\n"
                    "for i in range(int(sys.argv[2])):\n"
                    "    d = open(\"%s/in%d\" % (sys.argv[1], i), \"rb\").read()\n"
                    "    o = \"%s/out%d\" % (sys.argv[1], i)\n"
                    "    " + code + "\n' " + dir.string() + " " + std::to_string(n);
  return std::system(cmd.c_str());
}

struct TempDir {
  fs::path dir = fs::temp_directory_path() / fmt::format("zorv-compress-{}", ::getpid());
  TempDir() { fs::create_directories(dir); }
  ~TempDir() { fs::remove_all(dir); }
};

struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    log::SetOutput([this](std::string_view l) { lines.emplace_back(l); });
    log::SetLevel("debug");
  }
  ~LogCapture() {
    log::SetOutput(nullptr);
    log::SetLevel("trace");
  }
  bool has(std::string_view s) const {
    for (const auto& l : lines) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
};

struct Input {
  const char* name;
  Bytes data;
};

std::vector<Input> inputs() {
  return {{"empty", {}},          {"one byte", {'x'}},          {"text 32KiB", text(32768)},
          {"noise 32KiB", noise(32768)}, {"one letter 1MiB", Bytes(1 << 20, 'a')}, {"text 3MiB", text(3 << 20)},
          // stored blocks: one block exactly full, and several with a short last one
          {"noise 65535", noise(65535)}, {"noise 200000", noise(200000)},
          // byte counts that halve from one value to the next: the plain code would be 40 bits deep
          {"skewed 1MiB", skewed(1 << 20)}, {"every byte value", every()}};
}

// Python's zlib is the independent inflater for what we write.
TEST(Compress, PythonInflatesOurStream) {
  TempDir t;
  const auto all = inputs();
  std::vector<Bytes> z;
  for (size_t i = 0; i < all.size(); ++i) {
    z.push_back(Compress(all[i].data));
    ASSERT_FALSE(z.back().empty()) << all[i].name;  // even empty input ends with a final block
    writeFile(t.dir / fmt::format("in{}", i), z.back());
  }
  ASSERT_EQ(pythonEach("open(o, \"wb\").write(zlib.decompress(d, -15))", t.dir, all.size()), 0);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(readFile(t.dir / fmt::format("out{}", i)), all[i].data) << all[i].name;
    EXPECT_EQ(Decompress(z[i]), all[i].data) << all[i].name;
  }
}

TEST(Compress, IncompressibleDataGoesInStoredBlocks) {
  // A stored block is a 5-byte header (BTYPE 00) before up to 65535 bytes as they are; data that
  // Huffman coding shrinks keeps being coded.
  struct Case {
    const char* name;
    Bytes data;
    bool stored;
  } cases[] = {
      {"noise one chunk", noise(32776), true},
      {"noise 65536", noise(65536), true},
      {"noise 1MiB", noise(1 << 20), true},
      {"text one chunk", text(32776), false},
      // a per-file session message: its code tables would cost more than they save
      {"text 300 bytes", text(300), true},
      {"text 600 bytes", text(600), false},
      {"noise with a third of zeros", [] {
         Bytes b = noise(32776);
         std::fill(b.begin(), b.begin() + 11000, 0);
         return b;
       }(), false},
  };
  for (const auto& c : cases) {
    Bytes z = Compress(c.data);
    const size_t blocks = (c.data.size() + 65534) / 65535;
    if (c.stored) {
      EXPECT_EQ(z.size(), c.data.size() + 5 * blocks) << c.name;
      EXPECT_EQ(z[0] & 0x06, 0) << c.name;
    } else {
      EXPECT_LT(z.size(), c.data.size()) << c.name;
    }
    EXPECT_EQ(Decompress(z), c.data) << c.name;
  }
}

TEST(Compress, ChunkStoredInPlace) {
  // A chunk that coding would not shrink becomes one stored block in the 5 bytes before it: the
  // stream is a view of the caller's buffer, and the receiver takes the bytes from it in place.
  for (const auto& [name, data, stored] : {std::tuple{"noise", noise(32776), true}, {"text", text(32776), false}}) {
    Bytes buf(kStoredHeader + data.size());
    std::copy(data.begin(), data.end(), buf.begin() + kStoredHeader);
    Bytes out;
    auto stream = CompressChunk(buf.data() + kStoredHeader, data.size(), out);
    EXPECT_EQ(stream.data() == buf.data(), stored) << name;
    EXPECT_EQ(Decompress(stream), data) << name;
    auto block = StoredBlock(stream);
    ASSERT_EQ(block.has_value(), stored) << name;
    if (stored) {
      EXPECT_TRUE(std::equal(block->begin(), block->end(), data.begin(), data.end())) << name;
    }
  }
}

TEST(Compress, HuffmanOnlyNeverMatchesStrings) {
  // Literal coding needs at least one bit per byte, where string matching would shrink a run of
  // one letter to almost nothing.
  const Bytes run(1 << 20, 'a');
  EXPECT_GE(Compress(run).size(), run.size() / 8);
  EXPECT_LT(Compress(run, 9).size(), run.size() / 100);
}

TEST(Compress, AppendsToExistingBuffer) {
  Bytes out = {1, 2, 3};
  compress(text(1000), out);
  ASSERT_GT(out.size(), 3u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(Decompress(std::span(out).subspan(3)), text(1000));
  Bytes plain = {9};
  decompress(std::span(out).subspan(3), plain);
  EXPECT_EQ(plain.size(), 1001u);
  EXPECT_EQ(plain[0], 9);
}

TEST(Compress, InvalidLevelWritesNothing) {
  LogCapture log;
  EXPECT_TRUE(Compress(text(100), 10).empty());
  EXPECT_TRUE(Compress(text(100), -3).empty());
  EXPECT_TRUE(log.has("error level data: "));
}

// Streams from a full DEFLATE coder (string matches, several blocks) must inflate too.
TEST(Decompress, InflatesPythonStreams) {
  TempDir t;
  const auto all = inputs();
  for (size_t i = 0; i < all.size(); ++i) writeFile(t.dir / fmt::format("in{}", i), all[i].data);
  ASSERT_EQ(pythonEach("c = zlib.compressobj(9, zlib.DEFLATED, -15); open(o, \"wb\").write(c.compress(d) + c.flush())",
                       t.dir, all.size()),
            0);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(Decompress(readFile(t.dir / fmt::format("out{}", i))), all[i].data) << all[i].name;
  }
}

TEST(Decompress, DamagedStreamsKeepWhatInflated) {
  const Bytes plain = text(100000);
  const Bytes z = Compress(plain);
  struct Case {
    const char* name;
    Bytes data;
    const char* logged;
  };
  const Case cases[] = {
      {"empty", {}, "error copying data: unexpected EOF"},
      {"cut in half", Bytes(z.begin(), z.begin() + z.size() / 2), "error copying data: unexpected EOF"},
      {"bad block type", {0x07, 0x00}, "error copying data: invalid block type"},
      {"noise", noise(5000), "error copying data: "},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Bytes got = Decompress(c.data);
    EXPECT_TRUE(log.has(c.logged)) << c.name;
    ASSERT_LE(got.size(), plain.size()) << c.name;
    if (std::string_view(c.name) == "cut in half") {
      EXPECT_GT(got.size(), 0u);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
    }
  }
}

TEST(Decompress, IgnoresBytesAfterFinalBlock) {
  Bytes z = Compress(text(5000));
  z.insert(z.end(), {1, 2, 3, 4});
  LogCapture log;
  EXPECT_EQ(Decompress(z), text(5000));
  EXPECT_FALSE(log.has("error copying data"));
}

}  // namespace
}  // namespace zorv::compress
