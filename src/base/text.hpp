// Small ASCII text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

namespace zorv {

// Without the surrounding ASCII white space (" \t\n\v\f\r").
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// ASCII letters lowered; every other byte kept.
inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zorv
