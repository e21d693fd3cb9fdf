#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "mnemonicode/mnemonicode.hpp"
#include "utils/code_phrase.hpp"

using namespace zorv;

TEST(UtilsCodePhrase, PinUsesDigitsZeroToEight) {
  std::set<char> seen;
  for (int i = 0; i < 400; ++i) {
    std::string pin = utils::GenerateRandomPin();
    ASSERT_EQ(pin.size(), 4u);
    for (char c : pin) {
      ASSERT_TRUE(c >= '0' && c <= '8') << pin;
      seen.insert(c);
    }
  }
  // 1,600 draws from nine values: every digit shows up (a miss has odds below 1e-80).
  EXPECT_EQ(seen.size(), 9u);
}

TEST(UtilsCodePhrase, GeneratedPhraseForm) {
  auto list = mnemonicode::WordList();
  std::set<std::string_view> words(list.begin(), list.end());
  std::regex form(R"(([0-8]{4})-([a-z]+)-([a-z]+)-([a-z]+))");
  for (int i = 0; i < 50; ++i) {
    std::string phrase = utils::GetRandomName();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(phrase, m, form)) << phrase;
    // Room and password as the engine cuts them: bytes 1-4 and bytes 6 onward.
    EXPECT_EQ(phrase.substr(0, 4), m[1].str());
    EXPECT_EQ(phrase.substr(5), m[2].str() + "-" + m[3].str() + "-" + m[4].str());
    for (int w = 2; w <= 4; ++w) EXPECT_TRUE(words.contains(m[w].str())) << phrase;
  }
}
