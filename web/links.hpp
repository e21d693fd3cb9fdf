// Links of the staging folder as the web server reads them: symbolic links, and pseudo-link
// files (the arrow "→" followed by the target path) where symbolic links cannot be made.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::web {

// The three bytes a pseudo-link file starts with.
inline constexpr std::string_view kPseudoLinkPrefix = "\xE2\x86\x92";

// The target of a symbolic link or of a pseudo-link file (only in a folder named "send", at most
// 4,199 bytes, naming an existing path). Anything else fails with the invalid-argument error; a
// pseudo-link whose target is gone with the not-exist error.
Result<std::string> Readlink(const std::string& path);

}  // namespace zorv::web
