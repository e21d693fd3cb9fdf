#include "utils/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/text.hpp"

namespace zorv::utils {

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
  return std::string(TrimSpace(line));
}

}  // namespace zorv::utils
