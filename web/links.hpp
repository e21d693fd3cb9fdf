// Links of the staging folder as the web server reads them: symbolic links, and pseudo-link
// files (the arrow "→" followed by the target path) where symbolic links cannot be made.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "utils/pseudo_link.hpp"

namespace zorv::web {

// The three bytes a pseudo-link file starts with.
using utils::kPseudoLinkPrefix;

// The target of a symbolic link or of a pseudo-link file this program wrote (the window's rule,
// utils::ReadPseudoLink). Anything else fails with the invalid-argument error; a pseudo-link whose
// target is gone with the not-exist error.
Result<std::string> Readlink(const std::string& path);

}  // namespace zorv::web
