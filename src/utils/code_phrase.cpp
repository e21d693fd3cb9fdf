/*
 * Builds a fresh code phrase: random digits drawn by rejection sampling, then the words that
 * encode four more random bytes, joined with dashes.
 */
#include "utils/code_phrase.hpp"

#include <array>
#include <cstdint>

#include "crypt/random.hpp"
#include "mnemonicode/mnemonicode.hpp"

namespace zorv::utils {

std::string GenerateRandomPin() {
  std::string pin;
  // A rejected byte adds nothing, so the loop draws again until four digits are in.
  while (pin.size() < 4) {
    uint8_t b;
    crypt::FillRandom({&b, 1}, "can't get random pin");
    // 252 = 28 * 9: rejecting the top four values keeps every digit equally likely.
    if (b < 252) pin.push_back(static_cast<char>('0' + b % 9));
  }
  return pin;
}

std::string GetRandomName() {
  std::array<uint8_t, 4> bytes;
  crypt::FillRandom(bytes, "can't get random bytes for the code phrase");
  auto words = mnemonicode::EncodeWordList({}, bytes);
  std::string name = GenerateRandomPin();
  for (const auto& w : words) {
    name += '-';
    name += w;
  }
  return name;
}

}  // namespace zorv::utils
