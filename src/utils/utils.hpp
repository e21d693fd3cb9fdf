// Small engine services shared across the transfer code: configuration folder, console prompt,
// byte counts and the marked-files list of temporary files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::utils {

// ZORV_CONFIG_DIR (even empty), else $XDG_CONFIG_HOME/zorv, else ~/.config/zorv. With create,
// a missing folder is made (0700, parents too) and errors are reported; without it nothing is
// checked and a missing home folder gives an empty path and no error.
Result<std::string> GetConfigDir(bool create);

// False only when the path does not exist; any other failure to query it counts as existing.
bool Exists(const std::string& path);

// Writes prompt to standard error, reads one line from standard input and returns it trimmed.
// End of input or a read error gives whatever was read (empty at the end).
std::string GetInput(std::string_view prompt);

// "1023 B", "1.0 kB", "4.7 GB" (units of 1024).
std::string ByteCountDecimal(int64_t n);

// Creates an empty "zorv-stdin-<random>" in the working folder and returns its path.
Result<std::string> RandomFileName();

// Appends path to the marked-files list in the working folder; failures are only logged.
void MarkFileForRemoval(std::string_view path);
// Deletes every listed path, then the list. Returns the error of the last line's deletion.
Result<> RemoveMarkedFiles();

}  // namespace zorv::utils
