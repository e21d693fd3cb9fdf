#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "tunnel/pgp_words.hpp"
#include "webwormhole/wordlist.hpp"

namespace zorv::wormhole::webwormhole {
namespace {

using Bytes = std::vector<uint8_t>;

// The same code with alternating case and another separator between the pieces.
std::string restyle(const std::string& code, const std::string& sep) {
  std::string out;
  bool upper = false;
  for (char c : code) {
    if (c == '-') {
      out += sep;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = !upper;
  }
  return out;
}

TEST(Codes, EveryFormRoundTripsWithAnyCaseAndSeparator) {
  const std::vector<std::pair<uint64_t, Bytes>> values = {
      {0, {0}}, {1, {0xff, 0x00}}, {127, {0x12, 0x34}}, {300, {7, 7}}, {65535, {1, 2, 3, 4, 5}},
      {UINT64_MAX, {0xab, 0xcd}}};
  for (const Encoding* e : Encodings()) {
    for (const auto& [slot, pass] : values) {
      const std::string code = e->Encode(slot, pass);
      ASSERT_FALSE(code.empty());
      for (const std::string sep : {"-", "+", " ", "\n", " - ", "++", "\t"}) {
        Decoded d = e->Decode(restyle(code, sep));
        ASSERT_TRUE(d.pass) << code << " with " << sep;
        EXPECT_EQ(d.slot, slot) << code;
        EXPECT_EQ(*d.pass, pass) << code;
      }
    }
    EXPECT_EQ(e->Encode(5, {}), "");
  }
}

TEST(Codes, TableDecodesEveryForm) {
  const Bytes pass = {0x9c, 0x03};
  for (const Encoding* e : Encodings()) {
    Decoded d = DecodeCode(e->Encode(4242, pass));
    ASSERT_TRUE(d.pass);
    EXPECT_EQ(d.slot, 4242u);
    EXPECT_EQ(*d.pass, pass);
  }
}

TEST(Codes, KnownCodes) {
  const auto& w = kShortWords;
  // Slot 300 is the varint bytes 172 and 2; with two password bytes the code has four words.
  const std::string c300 = EncodeCode(300, Bytes{7, 7});
  EXPECT_EQ(c300, fmt::format("{}-{}-{}-{}", w[2 * 172], w[2 * 2 + 1], w[2 * 7], w[2 * 7 + 1]));
  EXPECT_EQ(OctalEncoding().Encode(8, Bytes{7, 7}), "10-007-407");
  EXPECT_EQ(MagicWormholeEncoding(kShortWords).Encode(12, Bytes{0, 1}), fmt::format("12-{}-{}", w[0], w[3]));
  EXPECT_EQ(MagicWormholeEncoding(tunnel::kPgpWords).Encode(12, Bytes{0, 0xff}), "12-aardvark-yucatan");

  struct Case {
    std::string code;
    std::optional<uint64_t> slot;  // nullopt: no form decodes it
    Bytes pass;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, {}},
      {"  - + \n", std::nullopt, {}},
      // A lone short word at position 0: its byte is the slot, the password is empty.
      {std::string(w[2 * 9]), 9, {}},
      // An odd word at position 0, or a byte with the high bit and nothing behind it: no form.
      {std::string(w[2 * 9 + 1]), std::nullopt, {}},
      {std::string(w[2 * 200]), std::nullopt, {}},
      // Wrong parity in second place.
      {fmt::format("{}-{}", w[2 * 9], w[2 * 9]), std::nullopt, {}},
      // Numbers only are the octal form: 17 octal is 15; 407 is byte 7 at an odd position.
      {"17-007-407", 15, {7, 7}},
      {"17-407", std::nullopt, {}},  // 256 set at position 0
      {"17-77777", std::nullopt, {}},  // 077777 has 256 set at position 0
      {"17-100000", std::nullopt, {}},  // does not fit 16 bits
      {"18-007", std::nullopt, {}},  // 8 is no octal digit
      {"17", std::nullopt, {}},
      // A decimal slot and short words: the second entry; PGP words: the third.
      {fmt::format("123-{}-{}", w[2 * 5], w[2 * 6 + 1]), 123, {5, 6}},
      {"123-Aardvark-ADVISER", 123, {0, 1}},
      {"123-adviser-aardvark", std::nullopt, {}},
      {"-3-aardvark", 3, {0}},
      {"99999999999999999999-aardvark", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeCode(c.code);
    if (!c.slot) {
      EXPECT_FALSE(d.pass) << "'" << c.code << "'";
      continue;
    }
    ASSERT_TRUE(d.pass) << c.code;
    EXPECT_EQ(d.slot, *c.slot) << c.code;
    EXPECT_EQ(*d.pass, c.pass) << c.code;
  }
}

TEST(Codes, VarintLimits) {
  const VarintEncoding v(kShortWords);
  // Ten varint bytes carry 64 bits: the tenth may be 0 or 1, nothing more.
  auto code = [&](const Bytes& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) out += std::string(i ? "-" : "") + std::string(kShortWords[2 * bytes[i] + i % 2]);
    return out;
  };
  Bytes max(9, 0xff);
  max.push_back(1);
  Decoded d = v.Decode(code(max));
  ASSERT_TRUE(d.pass);
  EXPECT_EQ(d.slot, UINT64_MAX);
  Bytes over(9, 0xff);
  over.push_back(2);
  EXPECT_FALSE(v.Decode(code(over)).pass);
  Bytes eleven(10, 0x80);
  eleven.push_back(0);
  EXPECT_FALSE(v.Decode(code(eleven)).pass);
}

TEST(Codes, ShortWordListHoldsItsShape) {
  std::set<std::string_view> seen(kShortWords.begin(), kShortWords.end());
  EXPECT_EQ(seen.size(), 512u);
  EXPECT_TRUE(std::is_sorted(kShortWords.begin(), kShortWords.end()));
  for (size_t i = 0; i < kShortWords.size(); ++i) {
    auto wd = kShortWords[i];
    ASSERT_GE(wd.size(), 3u);
    ASSERT_LE(wd.size(), 5u);
    EXPECT_TRUE(std::all_of(wd.begin(), wd.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << wd;
    // Sorted, so a word that begins another stands right before some word beginning with it.
    if (i + 1 < kShortWords.size()) {
      EXPECT_FALSE(kShortWords[i + 1].starts_with(wd)) << wd;
    }
  }
}

}  // namespace
}  // namespace zorv::wormhole::webwormhole
