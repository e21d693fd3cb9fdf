// The word table, generated at build time from data/mnemonicode-words.txt.
#pragma once

#include <array>
#include <string_view>

#include "mnemonicode/mnemonicode.hpp"

namespace zorv::mnemonicode {

extern const std::array<std::string_view, kWordCount> kWords;

}  // namespace zorv::mnemonicode
