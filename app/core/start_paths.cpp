// The paths given on a graphical start, kept until the Send tab takes them.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/tabs.hpp"

namespace zorv::app {
namespace {

std::mutex startPathsMu;
std::vector<std::string>& startPathsSlot() {
  static std::vector<std::string> paths;
  return paths;
}

}  // namespace

void setStartPaths(std::vector<std::string> paths) {
  std::lock_guard lock(startPathsMu);
  startPathsSlot() = std::move(paths);
}

std::vector<std::string> takeStartPaths() {
  std::lock_guard lock(startPathsMu);
  return std::exchange(startPathsSlot(), {});
}

}  // namespace zorv::app
