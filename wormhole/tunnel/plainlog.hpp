// The tunnel layer's own log: plain lines with a date-and-time prefix ("2026/12/16 01:02:03 text")
// on standard error, apart from the engine's levelled logger.
#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace zorv::wormhole::tunnel {

// Where finished lines go (line end included); an empty writer restores standard error.
void SetPlainLogOutput(std::function<void(std::string_view)> writer);
void PlainLog(std::string_view message);

template <class... Args>
void PlainLogf(fmt::format_string<Args...> f, Args&&... args) {
  PlainLog(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zorv::wormhole::tunnel
