// Turns the names a user gave (files, folders, wildcard patterns) into the send list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "utils/gitignore.hpp"
#include "utils/zip.hpp"
#include "zorv/file_info.hpp"

namespace zorv {

struct FilesInfo {
  std::vector<FileInfo> files;         // in the order found
  std::vector<FileInfo> emptyFolders;  // only FolderRemote set
  int64_t folderCount = 0;
};

// Names containing "*" are expanded as patterns. With zipFolder every folder named is packed into
// "<folder name>.zip" in the working folder (listed for removal) and sent as one file; exclusions
// apply inside those archives only (the caller filters the lists). With ignoreGit the working
// folder's and each named folder's .gitignore leave entries out. Relies on the working folder
// staying fixed during the call.
Result<FilesInfo> GetFilesInfo(const std::vector<std::string>& names, bool zipFolder, bool ignoreGit,
                               const std::vector<std::string>& exclusions);

// True only when the folder could be opened and lists nothing.
Result<bool> isEmptyFolder(const std::string& path);

// Records every entry below folder in ignored: true when its base name matches rules or it lies in
// a matched folder, false when tested and kept. Walk errors are logged.
void gitWalk(const std::string& folder, const utils::GitIgnore& rules, utils::IgnoredPaths& ignored);

// True when child's path relative to parent can be computed and does not begin with "..".
bool isChild(const std::string& parent, const std::string& child);

}  // namespace zorv
