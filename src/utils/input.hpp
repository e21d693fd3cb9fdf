// Console input: one answer line from standard input. Only the terminal console and the command
// line read it; the engine asks through its Console.
#pragma once

#include <string>
#include <string_view>

namespace zorv::utils {

// Writes prompt to standard error, reads one line from standard input and returns it trimmed.
// End of input or a read error gives whatever was read (empty at the end).
std::string GetInput(std::string_view prompt);

}  // namespace zorv::utils
