// Where the entries of a file list land below the receiver's working folder, and the check that no
// two of them land on one path: the later one would silently replace the earlier.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "zorv/file_info.hpp"

namespace zorv {

// FolderRemote joined with Name the way the receiver cleans them (characters that are not
// printable dropped, the path cleaned lexically): "a.txt", "photos/trip/b.bin".
std::string ReceivedPath(const FileInfo& f);

// FolderRemote joined with Name as the sender announces them, not cleaned: "a.txt" for a top-level
// entry ("./"), "photos/trip/b.bin".
std::string AnnouncedPath(const FileInfo& f);

struct PathCollision {
  size_t first = 0;   // index in the files
  size_t second = 0;  // index in the files, or in the empty folders when secondIsFolder
  bool secondIsFolder = false;
  std::string path;  // the path both land on
};

// The first two entries that land on one path: two files, or a file and an empty folder.
std::optional<PathCollision> FindPathCollision(const std::vector<FileInfo>& files,
                                               const std::vector<FileInfo>& emptyFolders);

}  // namespace zorv
