// The staging folder's file system: entries that are links (symbolic links, pseudo-link files)
// are served as the files and folders they point to, read-only, and cannot be removed, moved or
// written through; everything else behaves as in a plain folder.
#pragma once

#include <memory>
#include <string>

#include "web/filesystem.hpp"

namespace zorv::web {

std::shared_ptr<FileSystem> NewResolvingFileSystem(std::string root);

}  // namespace zorv::web
