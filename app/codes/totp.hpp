// One-time code phrases: a standing secret shared by two people and the current 30-second window
// give both the same six-digit code and the same engine code phrase.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::app {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
inline constexpr int kTotpStep = 30;  // seconds
// A standing secret shorter than this gives too few guesses to stand in for a code phrase.
inline constexpr size_t kMinSecretBytes = 6;
inline constexpr const char* kShortSecret = "Secret must be longer than 5 characters";

// RFC 6238 with HMAC-SHA256, 6 digits, keyed with the text's own bytes.
std::string totp(std::string_view text, std::chrono::system_clock::time_point now);
// "<4 digits>-<word>-<word>-<word>" derived with scrypt from the text, salted with totp(). The
// words come from the first 4 derived bytes, the digits (which name the relay room) from 4 more,
// so the room a relay sees says nothing about the words that key the exchange.
Result<std::string> totpSecret(std::string_view text, std::chrono::system_clock::time_point now);
// What is left of the window, from 1 at its start to 1/30 in its last second.
double totpRemaining(std::chrono::system_clock::time_point now);

}  // namespace zorv::app
