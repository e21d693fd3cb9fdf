// Small text helpers of the command line.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace zorv::cli {

// A string made up only of these six blank characters gives an empty result.
inline std::string Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

inline std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the unsigned cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace zorv::cli
