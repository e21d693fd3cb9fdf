#include <set>

#include <gtest/gtest.h>

#include "mnemonicode/mnemonicode.hpp"

using namespace zorv;

TEST(Mnemonicode, WordListLandmarks) {
  auto list = mnemonicode::WordList();
  ASSERT_EQ(list.size(), 1633u);
  EXPECT_EQ(list[0], "academy");
  EXPECT_EQ(list[1], "acrobat");
  EXPECT_EQ(list[2], "active");
  EXPECT_EQ(list[1624], "verbal");
  EXPECT_EQ(list[1625], "amen");
  EXPECT_EQ(list[1626], "ego");
  EXPECT_EQ(list[1632], "yes");
  std::set<std::string_view> distinct(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), list.size());
  for (auto w : list) {
    EXPECT_TRUE(w.size() >= 3 && w.size() <= 7) << w;
    EXPECT_EQ(w.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string_view::npos) << w;
  }
}

TEST(Mnemonicode, EncodeWordList) {
  using V = std::vector<std::string>;
  struct Case {
    std::vector<uint8_t> bytes;
    V want;
  } cases[] = {
      {{}, {}},
      {{0, 0, 0, 0}, {"academy", "academy", "academy"}},
      {{1, 0, 0, 0}, {"acrobat", "academy", "academy"}},
      {{1, 0}, {"acrobat", "academy"}},
      {{1}, {"acrobat"}},
      {{0, 0, 0}, {"academy", "academy", "ego"}},
      {{0xff, 0xff, 0xff}, {"claudia", "photo", "yes"}},
      // 1626 = 0x065a: the second word steps, the first wraps round.
      {{0x5a, 0x06, 0, 0}, {"academy", "acrobat", "academy"}},
      {{0xff, 0xff, 0xff, 0xff}, {"natural", "analyze", "verbal"}},
      {{0, 0, 0, 0, 1}, {"academy", "academy", "academy", "acrobat"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mnemonicode::EncodeWordList({}, c.bytes), c.want) << c.bytes.size();
  }
  // The given list stays in front.
  EXPECT_EQ(mnemonicode::EncodeWordList({"x"}, std::vector<uint8_t>{1}), (V{"x", "acrobat"}));
}
