// The system's cryptographic random source. Without it there are no nonces, salts or secrets, so a
// failure ends the process instead of being returned.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zorv::crypt {

// Fills out from the random source; on failure logs "<failure>: <cause>" at error level and exits
// with status 1. failure is the caller's text, such as "can't get random salt".
void FillRandom(std::span<uint8_t> out, std::string_view failure);

}  // namespace zorv::crypt
