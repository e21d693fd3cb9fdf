// Helpers of the staging-folder tests: small files and folders, and pseudo-link files written the
// way this program writes them (with the content mark) or the way an outside party would (without).
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <openssl/sha.h>

#include "core/platform.hpp"
#include "files/symlink.hpp"

namespace zorv::app::test {

inline void writeFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string markOf(std::string_view content) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A pseudo-link file as this program writes it; false when the file system keeps no marks.
inline bool writeMarked(const std::string& path, std::string_view content) {
  writeFile(path, content);
  std::string mark = markOf(content);
  return ::setxattr(path.c_str(), kPseudoLinkAttr, mark.data(), mark.size(), 0) == 0;
}

inline bool marksSupported(const std::string& dir) {
  std::string probe = dir + "/.mark-probe";
  bool ok = writeMarked(probe, "x");
  std::filesystem::remove(probe);
  return ok;
}

// Makes pseudo-link files instead of symbolic links while it lives.
class NoSymlinks {
 public:
  NoSymlinks() : previous_(setPlatform(std::make_shared<Fake>())) {}
  ~NoSymlinks() { setPlatform(previous_); }

 private:
  struct Fake : RecordingPlatform {
    bool canCreateSymlinks() override { return false; }
  };
  std::shared_ptr<Platform> previous_;
};

}  // namespace zorv::app::test
