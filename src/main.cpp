#include <cstdio>
#include <cstring>

#include "base/version.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("zorv version v%s\n", zorv::kVersion);
    return 0;
  }
  std::printf("zorv version v%s\n", zorv::kVersion);
  return 0;
}
