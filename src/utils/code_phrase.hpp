// Fresh code phrases: "<4 digits>-<word>-<word>-<word>". Bytes 1-4 of a phrase pick the relay
// room, bytes 6 onward are the key-exchange password.
#pragma once

#include <string>

namespace zorv::utils {

// Four digits, each drawn uniformly from 0 to 8 by the cryptographic random source.
std::string GenerateRandomPin();

// GenerateRandomPin(), "-", and the three mnemonicode words of 4 random bytes joined by "-".
std::string GetRandomName();

}  // namespace zorv::utils
