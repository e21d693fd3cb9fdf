// The compiled-in PGP table against the one Debian's magic-wormhole client carries, so codes made
// with it are read by that client and back.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "tunnel/pgp_words.hpp"

namespace zorv::wormhole::tunnel {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

TEST(PgpWords, MatchDebianMagicWormhole) {
  // The system interpreter, where Debian installs the package (not a user's own python3).
  const std::string listing = run(
      "/usr/bin/python3 -c 'from wormhole._wordlist import byte_to_even_word as e, byte_to_odd_word as o\n"
      "for b in range(256): print(e[bytes([b])].lower(), o[bytes([b])].lower())' 2>&1");
  std::string mine;
  for (int b = 0; b < 256; ++b) {
    mine += std::string(PgpEvenWord(static_cast<uint8_t>(b))) + " " + std::string(PgpOddWord(static_cast<uint8_t>(b))) + "\n";
  }
  ASSERT_EQ(listing, mine);
}

TEST(PgpWords, IndexIsCaseInsensitive) {
  EXPECT_EQ(PgpWordIndex("aardvark"), 0u);
  EXPECT_EQ(PgpWordIndex("AdroitNess"), 1u);
  EXPECT_EQ(PgpWordIndex("Zulu"), 510u);
  EXPECT_EQ(PgpWordIndex("Yucatan"), 511u);
  EXPECT_EQ(PgpWordIndex("aardvar"), std::nullopt);
  EXPECT_EQ(PgpWordIndex(""), std::nullopt);
}

}  // namespace
}  // namespace zorv::wormhole::tunnel
