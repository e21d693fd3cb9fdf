// The paths given on a graphical start, kept by the App until the Send tab takes them.
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/tabs.hpp"

namespace zorv::app {

void setStartPaths(std::vector<std::string> paths) { zorvApp().setStartPaths(std::move(paths)); }

std::vector<std::string> takeStartPaths() { return zorvApp().takeStartPaths(); }

}  // namespace zorv::app
