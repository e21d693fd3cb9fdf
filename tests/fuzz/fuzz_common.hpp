// Shared by the fuzz targets: quiet but fully formatted logging, and a check that reports a broken
// invariant the way a sanitizer does (an abort libFuzzer records as a crash with its input).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/log.hpp"

namespace zorv::fuzz {

// Debug level so every log line a hostile input can reach is formatted, then dropped.
inline void QuietLogs() {
  log::SetLevel("debug");
  log::SetOutput([](std::string_view) {});
}

[[noreturn]] inline void Broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

inline std::span<const uint8_t> Bytes(const uint8_t* data, size_t size) { return {data, size}; }

}  // namespace zorv::fuzz

// A target whose first input byte picks a case and whose other bytes are the input proper: defines
// both libFuzzer entry points around `int fn(uint8_t selector, std::span<const uint8_t> rest)`, with
// quiet logs and empty inputs skipped (they have no selector).
#define ZORV_FUZZ_SELECTED_TARGET(fn)                                              \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                            \
    ::zorv::fuzz::QuietLogs();                                                     \
    return 0;                                                                      \
  }                                                                                \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {       \
    if (size == 0) return 0;                                                       \
    return fn(data[0], ::zorv::fuzz::Bytes(data + 1, size - 1));                  \
  }

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::zorv::fuzz::Broken(#cond, __FILE__, __LINE__); \
  } while (0)
