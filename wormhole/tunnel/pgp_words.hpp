// The PGP word list, shared by the WebWormhole codes and the Magic Wormhole code phrases.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorv::wormhole::tunnel {

// Entry 2b is the even (two-syllable) word of byte b, entry 2b+1 its odd (three-syllable) word, in
// lower case (generated from data/pgp-words.txt).
extern const std::array<std::string_view, 512> kPgpWords;

inline std::string_view PgpEvenWord(uint8_t b) { return kPgpWords[2 * b]; }
inline std::string_view PgpOddWord(uint8_t b) { return kPgpWords[2 * b + 1]; }

// The index in kPgpWords of a word, matched case-insensitively.
std::optional<size_t> PgpWordIndex(std::string_view word);

}  // namespace zorv::wormhole::tunnel
