/*
 * Checks key derivation and authenticated sealing. New's keys are compared with an independent
 * PBKDF2 run, and then Encrypt and Decrypt, with their forms that write into a caller's buffer,
 * are taken through sizes, keys and damage. The tests rely on one layout: the nonce comes first,
 * and a sealed buffer is kNonceSize + kTagSize longer than its plaintext. Nonces and cipher
 * contexts are kept per thread, so calls made one after another on a thread share state, and the
 * later tests look for leaks through it between keys, buffers, threads and a forked child.
 */
#include "crypt/crypt.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zorv::crypt {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Runs python3 and returns its standard output without the line end.
std::string python(const std::string& script) {
  // The shell receives the script inside single quotes, so a script must hold none of its own;
  // callers quote Python strings with double quotes.
  std::string cmd = "python3 -c '" + script + "'";
  FILE* p = popen(cmd.c_str(), "r");
  // A failed start gives an empty string, as does a missing interpreter, and the caller's
  // comparison with a 64-digit key then fails.
  if (!p) return {};
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Checked against Python's hashlib.pbkdf2_hmac, run at test time, as the independent reference.
TEST(CryptNew, MatchesPythonPbkdf2) {
  struct Case {
    std::string passHex, saltHex;
  };
  const Case cases[] = {
      {"70617373776f7264", "73616c74"},                      // "password", "salt"
      {"00", ""},                                            // empty salt is used as given
      {std::string(64, 'a'), "0102030405060708"},            // a 32-byte agreed key, 8-byte salt
      {"ff", std::string(200, '7')},                         // long salt
  };
  for (const auto& c : cases) {
    // Two hex digits make one byte: "73616c74" has 8 digits and gives 4 bytes, and at i = 1
    // substr(2, 2) is "61", stored as 0x61.
    auto pass = Bytes(c.passHex.size() / 2), salt = Bytes(c.saltHex.size() / 2);
    for (size_t i = 0; i < pass.size(); ++i) pass[i] = std::stoi(c.passHex.substr(2 * i, 2), nullptr, 16);
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = std::stoi(c.saltHex.substr(2 * i, 2), nullptr, 16);
    auto got = New(pass, std::span<const uint8_t>(salt));
    ASSERT_TRUE(got) << got.error().text();
    // The reference call fixes the parameters New must use: HMAC-SHA256, 100 iterations and a
    // 32-byte key.
    std::string want = python("import hashlib; print(hashlib.pbkdf2_hmac(\"sha256\", bytes.fromhex(\"" +
                              c.passHex + "\"), bytes.fromhex(\"" + c.saltHex + "\"), 100, 32).hex())");
    EXPECT_EQ(hex(got->key), want) << c.passHex << " / " << c.saltHex;
    EXPECT_EQ(got->salt, salt);
  }
}

TEST(CryptNew, SaltHandling) {
  // With no salt argument New draws one itself, so the same passphrase gives another key each
  // time; only handing the first salt back reproduces the first key.
  auto a = New(bytes("secret")).value();
  auto b = New(bytes("secret")).value();
  EXPECT_EQ(a.salt.size(), kSaltSize);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.key, b.key);
  auto again = New(bytes("secret"), std::span<const uint8_t>(a.salt)).value();
  EXPECT_EQ(again.key, a.key);
  EXPECT_EQ(again.salt, a.salt);

  auto empty = New({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "need more than that for passphrase");
}

TEST(CryptCipher, RoundTripsAndUsesFreshNonces) {
  // An empty span counts as a given salt, unlike an omitted one, so this key is the same on every
  // run.
  const Bytes key = New(bytes("k"), std::span<const uint8_t>()).value().key;
  // 15, 16 and 17 lie around a 16-byte boundary, and at 0 the sealed buffer is nothing but nonce
  // and tag.
  for (size_t n : {0, 1, 15, 16, 17, 32768, 100000}) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 7);
    auto sealed = Encrypt(plain, key).value();
    EXPECT_EQ(sealed.size(), n + kNonceSize + kTagSize);
    EXPECT_EQ(Decrypt(sealed, key).value(), plain);
    auto other = Encrypt(plain, key).value();
    // The leading bytes are compared on their own because the whole buffers could differ elsewhere
    // while the nonce was repeated.
    EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + kNonceSize), Bytes(other.begin(), other.begin() + kNonceSize));
    EXPECT_NE(sealed, other);
  }
}

TEST(CryptCipher, DecryptFailures) {
  const Bytes key(32, 1);
  const Bytes sealed = Encrypt(bytes("hello world"), key).value();
  struct Case {
    Bytes data;
    std::string_view want;
  };
  // The expected text changes between 12 and 13 bytes, and from there on short input fails like a
  // forged one. The last case is a genuine sealed buffer without its final byte.
  const Case cases[] = {
      {{}, "incorrect passphrase"},
      {Bytes(12), "incorrect passphrase"},
      {Bytes(13), "message authentication failed"},
      {Bytes(20), "message authentication failed"},
      {Bytes(27), "message authentication failed"},
      {Bytes(28), "message authentication failed"},
      {Bytes(sealed.begin(), sealed.end() - 1), "message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.data, key);
    ASSERT_FALSE(r) << c.data.size();
    EXPECT_TRUE(r.error().contains(c.want)) << c.data.size() << ": " << r.error().text();
  }
  auto wrongKey = Decrypt(sealed, Bytes(32, 2));
  ASSERT_FALSE(wrongKey);
  EXPECT_TRUE(wrongKey.error().contains("message authentication failed"));
}

TEST(CryptCipher, EveryFlippedBitFailsAuthentication) {
  const Bytes key(32, 9);
  const Bytes sealed = Encrypt(bytes("twelve bytes"), key).value();
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes bad = sealed;
    // Each round damages a new copy, so exactly one bit is wrong at a time, nonce and tag
    // included. Bit 13, for example, is in byte 1 under the mask 1 << 5, or 0x20.
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto r = Decrypt(bad, key);
    ASSERT_FALSE(r) << "bit " << bit;
    EXPECT_TRUE(r.error().contains("message authentication failed")) << r.error().text();
  }
}

// The thread's contexts keep the last key's schedule: every change of key (or of its size), and a
// failure in between, must still seal and open under the key given.
TEST(CryptCipher, KeysTakenInTurn) {
  // Keys 0 and 3 are equal, as are 1 and 5, so 10 of the 36 pairs below must open and the other 26
  // must fail. Key 2 repeats key 0's byte value at half the length, which catches a comparison
  // that ignores size.
  const Bytes keys[] = {Bytes(32, 1), Bytes(32, 2), Bytes(16, 1), Bytes(32, 1), Bytes(24, 7), Bytes(32, 2)};
  std::vector<Bytes> sealed;
  for (const auto& k : keys) sealed.push_back(Encrypt(bytes("same text"), k).value());
  for (size_t i = 0; i < std::size(keys); ++i) {
    for (size_t j = 0; j < std::size(keys); ++j) {
      auto opened = Decrypt(sealed[i], keys[j]);
      EXPECT_EQ(bool(opened), keys[i] == keys[j]) << i << " " << j;
      if (opened) {
        EXPECT_EQ(*opened, bytes("same text"));
      }
    }
  }
}

TEST(CryptCipher, KeySizes) {
  for (size_t n : {16, 24, 32}) {
    const Bytes key(n, 3);
    EXPECT_EQ(Decrypt(Encrypt(bytes("x"), key).value(), key).value(), bytes("x")) << n;
  }
  for (size_t n : {0, 5, 31, 64}) {
    auto e = Encrypt(bytes("x"), Bytes(n));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), fmt::format("invalid key size {}", n));
    // These 40 bytes are no genuine sealed buffer, so getting the key size message shows that the
    // key is checked before authentication.
    auto d = Decrypt(Bytes(40), Bytes(n));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), fmt::format("invalid key size {}", n));
  }
}

}  // namespace
}  // namespace zorv::crypt

namespace zorv::crypt {
namespace {

// Needs at least kNonceSize bytes, which a successful Encrypt result has even for empty plaintext.
Bytes nonceOf(const Bytes& sealed) { return Bytes(sealed.begin(), sealed.begin() + kNonceSize); }

TEST(CryptCipher, ReusedBuffersSealAndOpenEverySize) {
  const Bytes key(32, 4);
  Bytes sealed, opened;
  // Large, then small, then large again: a reused buffer must never leave stale bytes behind.
  for (size_t n : {100000, 1, 32768, 0, 17, 100000}) {
    Bytes plain(n);
    // Adding n shifts the pattern for each size: the first byte is 17 for 17 bytes but 160 for
    // 100000 (100000 % 256), so bytes left from another round show up as a mismatch.
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 13 + n);
    ASSERT_TRUE(EncryptInto(plain, key, sealed));
    EXPECT_EQ(sealed.size(), n + kNonceSize + kTagSize);
    ASSERT_TRUE(DecryptInto(sealed, key, opened));
    EXPECT_EQ(opened, plain) << n;
    EXPECT_EQ(Decrypt(sealed, key).value(), plain);
  }
  sealed.back() ^= 1;
  auto bad = DecryptInto(sealed, key, opened);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "message authentication failed");
}

TEST(CryptCipher, BufferedNoncesNeverRepeat) {
  // Many refills of the per-thread buffer, on several threads at once, and in a forked child.
  const Bytes key(32, 5);
  constexpr int kPerThread = 3000;
  // Each thread appends to its own vector, so no lock is needed. The jthreads join at the end of
  // the inner block, before the set is filled; 4 * 3000 distinct nonces must then remain.
  std::vector<std::vector<Bytes>> seen(4);
  {
    std::vector<std::jthread> threads;
    for (auto& out : seen) {
      threads.emplace_back([&key, &out] {
        for (int i = 0; i < kPerThread; ++i) out.push_back(nonceOf(Encrypt(Bytes{1}, key).value()));
      });
    }
  }
  std::set<Bytes> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), seen.size() * kPerThread);

  (void)Encrypt(Bytes{1}, key);  // this thread's buffer now holds unserved bytes
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child starts with a copy of the parent's buffered bytes; serving from it would repeat the
  // parent's next nonce. It reports through the pipe and its exit status alone, and leaves by
  // _exit so that the test runner's cleanup does not run twice.
  if (child == 0) {
    Bytes n = nonceOf(Encrypt(Bytes{1}, key).value());
    ssize_t w = ::write(pipeFds[1], n.data(), n.size());
    ::_exit(w == static_cast<ssize_t>(n.size()) ? 0 : 1);
  }
  Bytes parentNonce = nonceOf(Encrypt(Bytes{1}, key).value());
  Bytes childNonce(kNonceSize);
  ASSERT_EQ(::read(pipeFds[0], childNonce.data(), childNonce.size()), static_cast<ssize_t>(kNonceSize));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_EQ(status, 0);
  EXPECT_NE(parentNonce, childNonce);
}

}  // namespace
}  // namespace zorv::crypt
