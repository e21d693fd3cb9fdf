/*
 * Samples the random pin and the random code phrase many times and checks the shape of each draw,
 * the phrase's words being looked up in the same word list the program carries.
 */
#include <set>
#include <string_view>
#include <vector>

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
  for (int i = 0; i < 50; ++i) {
    std::string phrase = utils::GetRandomName();
    // Room and password as the engine cuts them: bytes 1-4 and bytes 6 onward.
    std::string room = phrase.substr(0, 4);
    // A shorter phrase must stop the test here, because the index 4 and the substr(5) below need
    // those bytes; six leaves at least one for the password.
    ASSERT_GE(phrase.size(), 6u) << phrase;
    EXPECT_EQ(room.find_first_not_of("012345678"), std::string::npos) << phrase;
    EXPECT_EQ(phrase[4], '-') << phrase;
    std::string_view password = std::string_view(phrase).substr(5);
    std::vector<std::string_view> parts;
    // For "a-b-c" start goes 0, 2, 4. On the last word dash is npos, and npos - start is still a
    // huge count, so substr takes the rest before the loop ends.
    for (size_t start = 0;;) {
      size_t dash = password.find('-', start);
      parts.push_back(password.substr(start, dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    ASSERT_EQ(parts.size(), 3u) << phrase;
    for (auto w : parts) EXPECT_TRUE(words.contains(w)) << phrase;
  }
}
