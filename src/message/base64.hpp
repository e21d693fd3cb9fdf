// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding), the form byte strings take in
// JSON messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::message {

std::string Base64Encode(std::span<const uint8_t> data);

// Padding is required and whitespace is refused; unused low bits of the last symbol are ignored.
// Error: "illegal base64 data at input byte <n>".
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace zorv::message
