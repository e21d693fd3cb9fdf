// The engine's texts for JSON reader errors. Callers recognise a cut-short or empty text by
// "unexpected end of JSON input", so every parse that runs out of input reports exactly that.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace zorv::message {

inline constexpr std::string_view kErrUnexpectedEnd = "unexpected end of JSON input";

// inputSize is the length of the text that was parsed.
Error JSONParseError(const nlohmann::json::parse_error& e, size_t inputSize);

}  // namespace zorv::message
