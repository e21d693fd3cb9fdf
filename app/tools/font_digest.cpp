// Build tool: writes the XXH3-128 digest of a file as 32 lower-case hex characters, the key under
// which the font cache keeps the unpacked file.
//   font_digest IN OUT
#include <xxhash.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: font_digest IN OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) {
    std::fprintf(stderr, "font_digest: cannot read %s\n", argv[1]);
    return 1;
  }
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  char hex[33];
  std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64));
  const std::string part = std::string(argv[2]) + ".part";
  std::ofstream out(part, std::ios::binary);
  out << hex;
  out.close();
  if (!out || std::rename(part.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "font_digest: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
