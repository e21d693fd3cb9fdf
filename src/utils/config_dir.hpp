// The configuration folder and the existence test the engine uses for its marker files.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zorv::utils {

// ZORV_CONFIG_DIR (even empty), else $XDG_CONFIG_HOME/zorv, else ~/.config/zorv. With create,
// a missing folder is made (0700, parents too) and errors are reported; without it nothing is
// checked and a missing home folder gives an empty path and no error.
Result<std::string> GetConfigDir(bool create);

// False only when the path does not exist; any other failure to query it counts as existing.
bool Exists(const std::string& path);

}  // namespace zorv::utils
