// Mnemonicode: random bytes written as easily spoken words from a fixed list of 1,633 words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::mnemonicode {

// Entries [0, kBaseWords) serve every position; the last seven only end a three-byte tail.
inline constexpr size_t kWordCount = 1633;
inline constexpr size_t kBaseWords = 1626;

// The whole list, in its published order.
std::span<const std::string_view> WordList();

// Appends the words encoding bytes to words (which stay in front) and returns the longer list:
// three words per 4 bytes (little-endian), then one, two or three for a 1-3 byte tail.
std::vector<std::string> EncodeWordList(std::vector<std::string> words, std::span<const uint8_t> bytes);

}  // namespace zorv::mnemonicode
