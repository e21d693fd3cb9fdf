// The reference one-shot hash below reads char data through packet casts.
#pragma GCC optimize("no-strict-aliasing")

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "highwayhash/highwayhash.h"
#include "utils/hash.hpp"
#include "utils/hash_constants.hpp"
#include "utils/highway_stream.hpp"
#include "utils/murmur3.hpp"
#include "utils/progress.hpp"

namespace fs = std::filesystem;
using namespace zorv;

namespace {

// Two lowercase digits per byte, the form the command line tools print, so digests can be compared
// as text.
std::string hex(const utils::HashBytes& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// The first word a command prints (the digest column of xxhsum and md5sum).
std::string firstWord(const std::string& cmd) {
  // An empty result stands for a command that could not start or printed nothing on standard
  // output. The caller asserts that the word is not empty, so a missing tool fails the test by
  // name.
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  return out.substr(0, out.find(' '));
}

// Deterministic content that is not periodic on any small block size.
std::string pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    // The multiplication wraps modulo 2^32, which unsigned arithmetic defines. The top byte is
    // taken because the low bits of such a generator repeat quickly: the lowest byte comes round
    // again after 256 steps.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Gives each test a folder of its own and deletes it with its contents afterwards, so tests may
// reuse plain names such as "x" or "s".
struct HashFiles : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/zorv-hash-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& data) {
    // The temporary stream is destroyed at the end of this statement, so the data is flushed and
    // the file closed before a caller hashes it. Writing to an existing name truncates the old
    // content.
    std::ofstream(dir / name, std::ios::binary) << data;
    return (dir / name).string();
  }
};

// Empty input, a single byte, one below and one above 32 bytes, one past 64 KiB, and two sizes of
// several MiB with an odd tail, so that leftovers after full blocks are hashed too.
const size_t kSizes[] = {0, 1, 31, 33, 65537, 3 * 1024 * 1024 + 7, 9 * 1024 * 1024 + 3};

}  // namespace

TEST_F(HashFiles, AgreeWithStandardTools) {
  struct Algo {
    std::string_view name;
    std::string tool;
  } algos[] = {{utils::kHashXXHash, "xxhsum -H64"}, {utils::kHashMD5, "md5sum"}};
  auto ctx = Context::Background();
  for (size_t size : kSizes) {
    std::string path = write(fmt::format("f{}", size), pattern(size));
    for (const auto& a : algos) {
      std::string want = firstWord(a.tool + " '" + path + "'");
      ASSERT_FALSE(want.empty()) << a.tool;
      // Both entry points are held to the same outside digest, so neither can drift from the other
      // or from the tool.
      auto plain = utils::HashFile(path, a.name);
      auto withCtx = utils::HashFileCtx(ctx, path, a.name);
      ASSERT_TRUE(plain && withCtx) << a.name << " " << size;
      EXPECT_EQ(hex(*plain), want) << a.name << " " << size;
      EXPECT_EQ(hex(*withCtx), want) << a.name << " " << size;
    }
  }
}

TEST_F(HashFiles, HighwayMatchesOneShotLibraryHash) {
  uint64_t key[4] = {};
  for (size_t i = 0; i < 32; ++i) {
    // Two hex digits make one byte, and byte i lands in word i / 8 at bit 8 * (i % 8), lowest byte
    // first. Byte 9, for example, fills bits 8 to 15 of key[1].
    key[i / 8] |= std::stoull(std::string(utils::kHighwayHashKeyHex.substr(2 * i, 2)), nullptr, 16) << (8 * (i % 8));
  }
  auto ctx = Context::Background();
  for (size_t size : kSizes) {
    std::string data = pattern(size, 7);
    std::string path = write("h", data);
    HH_ALIGNAS(32) highwayhash::HHKey hk = {key[0], key[1], key[2], key[3]};
    highwayhash::HHStateT<HH_TARGET> state(hk);
    highwayhash::HHResult256 r;
    highwayhash::HighwayHashT(&state, data.data(), data.size(), &r);
    utils::HashBytes want(32);
    // Unpacks the result words in the same lowest-byte-first order: want[10] is bits 16 to 23 of
    // r[1]. Another order would give the same hash in a different byte sequence and fail the
    // comparison.
    for (size_t i = 0; i < 32; ++i) want[i] = static_cast<uint8_t>(r[i / 8] >> (8 * (i % 8)));
    EXPECT_EQ(hex(*utils::HashFile(path, utils::kHashHighway)), hex(want)) << size;
    EXPECT_EQ(hex(*utils::HashFileCtx(ctx, path, utils::kHashHighway)), hex(want)) << size;
  }
  // Every compiled implementation gives the same lanes, fed in uneven pieces.
  if (__builtin_cpu_supports("avx2")) {
    // This part runs behind the CPU check because executing AVX2 instructions on a processor
    // without them kills the process.
    std::string data = pattern(100000, 3);
    uint64_t out[2][4];
    const utils::highway::Ops* ops[2] = {&utils::highway::PortableOps(), &utils::highway::AVX2Ops()};
    for (int k = 0; k < 2; ++k) {
      utils::highway::State st;
      ops[k]->init(&st, key);
      // The pieces run 1, 4, 13, 40, 121 and so on, up to 4099 bytes, so calls begin and end in
      // the middle of a block. The offset advances by the old step before the next one is worked
      // out, and the added 1 keeps the step from becoming zero.
      for (size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 % 4099 + 1) {
        ops[k]->append(&st, data.data() + off, std::min(step, data.size() - off));
      }
      ops[k]->finish(&st, out[k]);
    }
    EXPECT_EQ(std::memcmp(out[0], out[1], sizeof out[0]), 0);
  }
}

TEST(HashMurmur3, SMHasherVerificationValue) {
  // The reference self-check: hash 0..i-1 with seed 256-i for every i, then hash the results.
  std::vector<uint8_t> key(256), results;
  // The length passed is i, so the byte stored in this round is first hashed in the next one. The
  // first round hashes nothing with seed 256, the last 255 bytes with seed 1, and the 256 results
  // of 16 bytes each make 4096 bytes.
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    auto [h1, h2] = utils::Murmur3x64_128({key.data(), static_cast<size_t>(i)}, 256 - i);
    for (uint64_t h : {h1, h2}) {
      for (int b = 0; b < 8; ++b) results.push_back(static_cast<uint8_t>(h >> (8 * b)));
    }
  }
  auto [h1, h2] = utils::Murmur3x64_128(results, 0);
  // The published check value is 32 bits wide, so just the low half of the first word is compared.
  EXPECT_EQ(static_cast<uint32_t>(h1), 0x6384BA69u);
  EXPECT_EQ(utils::Murmur3x64_128({}, 0), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST_F(HashFiles, SamplingHashBoundaries) {
  const size_t mib = 1024 * 1024;
  // Writes the data over the previous "s", hashes it through both entry points, checks that they
  // agree and returns the digest as text. The second call builds the path itself because write has
  // already run inside the first.
  auto imo = [&](const std::string& data) {
    auto h = utils::HashFile(write("s", data), utils::kHashIMOHash);
    auto c = utils::HashFileCtx(Context::Background(), (dir / "s").string(), utils::kHashIMOHash);
    EXPECT_TRUE(h && c);
    EXPECT_EQ(*h, *c);
    return hex(*h);
  };
  EXPECT_EQ(imo(""), std::string(32, '0'));

  // 3 MiB lies between the first two samples of an 8 MiB file, inside a file one byte shorter.
  struct Case {
    // The offset named by changed is the byte that gets flipped, and same tells whether the digest
    // must survive that. Sampling starts at 8 MiB here, four times the sample size; one byte less
    // and every byte counts.
    size_t size, changed;
    bool same;
  } cases[] = {
      {8 * mib - 1, 3 * mib, false},  // hashed in full
      {8 * mib, 3 * mib, true},       // gap between samples at 0, 4 MiB, 6 MiB
      {8 * mib, 2 * mib - 1, false},  // last byte of the first sample
      {8 * mib, 4 * mib, false},      // first byte of the middle sample
      {8 * mib, 6 * mib, false},      // first byte of the last sample
      {64 * mib, 20 * mib, true},
      {64 * mib, 64 * mib - 1, false},
      {100 * 1024, 50 * 1024, false},  // below the threshold
  };
  for (const auto& c : cases) {
    std::string data = pattern(c.size);
    std::string before = imo(data);
    EXPECT_EQ(before.size(), 32u);
    // XOR with a nonzero value is sure to change the byte, so an equal digest can only mean that
    // the offset was not read into it. That holds 20 MiB into the 64 MiB file, but not for its
    // last byte.
    data[c.changed] ^= 0x5a;
    EXPECT_EQ(imo(data) == before, c.same) << c.size << " @" << c.changed;
  }
  // The size is part of the result: equal content prefixes of different lengths differ.
  EXPECT_NE(imo(std::string(8 * mib, 'z')), imo(std::string(8 * mib + 1, 'z')));
  // The offsets in the table rest on these two values, so a changed constant shows up here
  // directly.
  EXPECT_EQ(utils::kSampleSize, 2 * 1024 * 1024);
  EXPECT_EQ(utils::kSampleThreshold, 128 * 1024);
}

TEST_F(HashFiles, SymbolicLinksHashTheirTargetText) {
  write("real", "content");
  fs::create_symlink("real", dir / "link");
  // The target does not exist, so a digest can be had only from the link itself and not by
  // following it.
  fs::create_symlink("/nowhere/at/all", dir / "dangling");
  // Checks the helper against the standard value for "abc" first, because it supplies the expected
  // results below.
  EXPECT_EQ(utils::SHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto ctx = Context::Background();
  for (auto [link, target] : {std::pair{"link", "real"}, std::pair{"dangling", "/nowhere/at/all"}}) {
    std::string path = (dir / link).string();
    std::string want = utils::SHA256(target);
    for (auto algo : {utils::kHashXXHash, utils::kHashIMOHash, utils::kHashMD5, utils::kHashHighway}) {
      auto h = utils::HashFile(path, algo);
      auto c = utils::HashFileCtx(ctx, path, algo);
      ASSERT_TRUE(h && c) << link << " " << algo;
      // For a link the result holds the SHA-256 as 64 hex characters, whichever algorithm was
      // asked for. The bytes are therefore compared as text and do not go through hex.
      EXPECT_EQ(std::string(h->begin(), h->end()), want);
      EXPECT_EQ(std::string(c->begin(), c->end()), want);
    }
  }
}

TEST_F(HashFiles, NamesAndFileErrors) {
  std::string path = write("x", "x");
  auto ctx = Context::Background();
  // Names are matched with case, and a digest helper such as SHA256 does not make its name valid
  // here. The two entry points word the refusal differently, and both texts are pinned.
  for (std::string name : {"XXHASH", "Md5", "sha256", ""}) {
    auto h = utils::HashFile(path, name);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), "unspecified algorithm");
    auto c = utils::HashFileCtx(ctx, path, name);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "unsupported algorithm: " + name);
  }
  std::string missing = (dir / "missing").string();
  EXPECT_TRUE(utils::HashFile(missing, "xxhash").error().contains("No such file"));
  EXPECT_TRUE(utils::HashFileCtx(ctx, missing, "md5").error().contains("No such file"));
  // A pipe would block the open until a writer comes; it is refused instead.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(utils::HashFile((dir / "fifo").string(), "xxhash"));
  auto fifo = utils::HashFileCtx(ctx, (dir / "fifo").string(), "xxhash");
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().contains("not a regular file")) << fifo.error().text();
}

TEST_F(HashFiles, EndedContextStopsBeforeAnyAccess) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  // The path is missing on purpose: an attempt to open it would report that instead, so the cancel
  // text shows the context was looked at first.
  auto h = utils::HashFileCtx(ctx, (dir / "does-not-exist").string(), "xxhash");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "context canceled");
}

TEST_F(HashFiles, CancelStopsARunningHash) {
  // A sparse file far too large to finish quickly; the cancel arrives once reading is under way.
  std::string path = (dir / "huge").string();
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    // Extending an empty file leaves a hole of 256 GiB that takes almost no disk space and reads
    // as zeros. The shift is done in 64 bits because the value does not fit an int.
    ASSERT_EQ(::ftruncate(fd, int64_t{256} << 30), 0);
    ::close(fd);
  }
  for (auto algo : {utils::kHashXXHash, utils::kHashMD5, utils::kHashHighway}) {
    // Each algorithm needs a fresh context, since one that is already cancelled would stop the
    // next run before it reads anything.
    auto ctx = Context::WithCancel(Context::Background());
    // Wait until the hash has read something (the process's I/O counter: a large file is read on a
    // thread of the hash's own), then cancel.
    auto readSoFar = [] {
      std::ifstream io("/proc/self/io");
      std::string key;
      int64_t value = 0;
      while (io >> key >> value) {
        if (key == "rchar:") return value;
      }
      return int64_t{0};
    };
    // Taken before the worker starts, so the wait below measures growth from here and not what the
    // process read in earlier tests.
    const int64_t before = readSoFar();
    Result<utils::HashBytes> result;
    std::jthread worker([&] { result = utils::HashFileCtx(ctx, path, algo); });
    while (readSoFar() - before < (8 << 20)) std::this_thread::yield();
    ctx->Cancel();
    // The worker writes result, so it must have ended before the checks read it.
    worker.join();
    ASSERT_FALSE(result) << algo;
    EXPECT_EQ(result.error().text(), "context canceled") << algo;
  }
}

TEST_F(HashFiles, ProgressLineNamesTheFile) {
  // The folder part is dropped, and a long name is cut to its first 20 characters followed by
  // three dots.
  EXPECT_EQ(utils::ProgressName("/a/b/short.txt"), "short.txt");
  EXPECT_EQ(utils::ProgressName("no-slash"), "no-slash");
  EXPECT_EQ(utils::ProgressName("/x/abcdefghijklmnopqrstuvwxyz.bin"), "abcdefghijklmnopqrst...");

  std::string path = write("a-rather-long-file-name.dat", pattern(3 << 20));
  std::string errPath = (dir / "stderr").string();
  int errFile = ::open(errPath.c_str(), O_WRONLY | O_CREAT, 0600);
  // Standard error is swapped at descriptor level, which catches the line however it is written.
  // No ASSERT may stand between the two swaps: it returns at once and would leave the stream
  // pointing at the file, so both results are checked after the restore.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(errFile, STDERR_FILENO);
  auto h = utils::HashFile(path, "xxhash", true);
  auto s = utils::HashFileCtx(Context::Background(), path, "imohash", true);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(errFile);
  ASSERT_TRUE(h && s);
  std::stringstream ss;
  ss << std::ifstream(errPath).rdbuf();
  EXPECT_NE(ss.str().find("Hashing a-rather-long-file-n..."), std::string::npos) << ss.str();
  // The file has 3 MiB, less than the size where sampling starts, yet the line says Sampling: the
  // word goes with the algorithm.
  EXPECT_NE(ss.str().find("Sampling a-rather-long-file-n..."), std::string::npos) << ss.str();
  EXPECT_TRUE(ss.str().ends_with("\r")) << "the line is cleared when done";
}
