#include "mnemonicode/mnemonicode.hpp"

#include "mnemonicode/wordlist.hpp"

namespace zorv::mnemonicode {

std::span<const std::string_view> WordList() { return kWords; }

std::vector<std::string> EncodeWordList(std::vector<std::string> words, std::span<const uint8_t> bytes) {
  constexpr uint32_t n = kBaseWords;
  words.reserve(words.size() + (bytes.size() + 3) / 4 * 3);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    size_t len = std::min<size_t>(4, bytes.size() - i);
    uint32_t x = 0;
    for (size_t j = 0; j < len; ++j) x |= static_cast<uint32_t>(bytes[i + j]) << (8 * j);
    words.emplace_back(kWords[x % n]);
    if (len >= 2) words.emplace_back(kWords[x / n % n]);
    if (len == 4) words.emplace_back(kWords[x / (n * n) % n]);
    // Three bytes leave fewer than seven values for the third word: it comes from the short tail list.
    if (len == 3) words.emplace_back(kWords[n + x / (n * n) % 7]);
  }
  return words;
}

}  // namespace zorv::mnemonicode
