// The tunnel layer's plain logger: one line to standard error with a date-and-time prefix
// ("2026/12/16 01:20:02 tunnel: ..."), outside the levelled logger.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace zorv::wormhole::magic {

void PlainLog(std::string_view line);

template <class... Args>
void Plainf(fmt::format_string<Args...> f, Args&&... args) {
  PlainLog(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zorv::wormhole::magic
