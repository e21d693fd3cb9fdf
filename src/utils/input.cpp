#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "utils/utils.hpp"

namespace zorv::utils {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string GetInput(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  // One byte at a time straight from the descriptor: a buffered reader would swallow the lines
  // meant for the next question (or for whoever reads standard input after us).
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return std::string(trimSpace(line));
}

}  // namespace zorv::utils
