// Code words from the PGP word list: each byte value has an even (two-syllable) and an odd
// (three-syllable) word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::wormhole::magic {

struct WordPair {
  std::string_view Even;
  std::string_view Odd;
};

// The pair of one byte value ("aardvark"/"adroitness" for 0, "zulu"/"yucatan" for 255).
const WordPair& PgpWords(uint8_t value);

// count random words joined by "-": the odd word at even positions, the even word at odd ones.
std::string ChooseWords(int count);

}  // namespace zorv::wormhole::magic
