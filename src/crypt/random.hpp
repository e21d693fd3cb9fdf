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

// A cipher nonce from the same source, served from a per-thread buffer that is refilled a few
// kilobytes at a time: one call of the source per chunk costs more than sealing small chunks.
// Served bytes are wiped from the buffer, and a forked child never reuses its parent's buffer.
// A failing source ends the process as FillRandom does ("can't initialize crypto").
void FillNonce(std::span<uint8_t> out);

}  // namespace zorv::crypt
