// File-name and file-time helpers shared by the storage helpers and the Send and Receive tabs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::app {

// Keeps every character that is both graphic and printable (letters, marks, numbers, punctuation
// and symbols of any script, and the plain space); each invalid UTF-8 byte becomes U+FFFD.
// Nothing else is replaced: names the file system refuses are the caller's concern.
std::string sanitizeFileName(std::string_view name);

// The modification time with no error, or the current time with the error of reading the status.
struct ModTimeResult {
  std::chrono::system_clock::time_point time;
  std::optional<Error> err;
};
ModTimeResult fileModTime(const std::string& path);

}  // namespace zorv::app
