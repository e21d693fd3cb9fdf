/*
 * Looks words up by a linear, case-blind scan; halving the index gives the byte.
 */
#include "tunnel/pgp_words.hpp"

#include <algorithm>
#include <cctype>

namespace zorv::wormhole::tunnel {

std::optional<size_t> PgpWordIndex(std::string_view word) {
  auto same = [&](std::string_view w) {
    // Sizes are compared first because std::equal reads w.size() characters from word.
    return w.size() == word.size() && std::equal(w.begin(), w.end(), word.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  for (size_t i = 0; i < kPgpWords.size(); ++i) {
    if (same(kPgpWords[i])) return i;
  }
  return std::nullopt;
}

}  // namespace zorv::wormhole::tunnel
