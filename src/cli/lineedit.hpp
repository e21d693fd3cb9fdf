// The code-phrase prompt: one line from the terminal with Tab completion, or a plain line read
// when standard input is not a terminal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zorv::cli {

// Completions of line: the suffixes on offer and the length of the text they complete.
using Completer = std::function<std::pair<std::vector<std::string>, size_t>(std::string_view line)>;

// Code-phrase completion: "-" after a four-digit PIN, then the code words that begin with the
// word being typed, each followed by "-" while the phrase has words to come.
std::pair<std::vector<std::string>, size_t> TabComplete(std::string_view line);

// Writes prompt to standard error and reads one line as typed. An interrupt (Ctrl-C) gives the
// error "Interrupt", the end of input before any text the error "EOF".
Result<std::string> ReadLine(std::string_view prompt, const Completer& complete);

}  // namespace zorv::cli
