#include "files/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "utils/filenames.hpp"

namespace zorv::app {

// The engine's rule, so a name shown here and the name the engine writes never differ.
std::string sanitizeFileName(std::string_view name) { return utils::SanitizeFileName(name); }

ModTimeResult fileModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {std::chrono::system_clock::now(), Error(fmt::format("stat {}: {}", path, std::strerror(errno)))};
  }
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return {std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since)),
          std::nullopt};
}

}  // namespace zorv::app
