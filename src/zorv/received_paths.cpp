#include "zorv/received_paths.hpp"

#include <unordered_map>

#include "utils/filenames.hpp"

namespace zorv {
namespace {

std::string receivedFolder(const FileInfo& f) { return utils::CleanPath(utils::SanitizeFileName(f.FolderRemote)); }

}  // namespace

std::string ReceivedPath(const FileInfo& f) {
  return utils::CleanPath(receivedFolder(f) + "/" + utils::SanitizeFileName(f.Name));
}

std::string AnnouncedPath(const FileInfo& f) {
  const std::string& folder = f.FolderRemote;
  if (folder.empty() || folder == "./" || folder == ".") return f.Name;
  return folder + (folder.ends_with('/') ? "" : "/") + f.Name;
}

std::optional<PathCollision> FindPathCollision(const std::vector<FileInfo>& files,
                                               const std::vector<FileInfo>& emptyFolders) {
  std::unordered_map<std::string, size_t> seen;
  seen.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    std::string p = ReceivedPath(files[i]);
    auto [it, fresh] = seen.emplace(p, i);
    if (!fresh) return PathCollision{it->second, i, false, std::move(p)};
  }
  for (size_t i = 0; i < emptyFolders.size(); ++i) {
    std::string p = receivedFolder(emptyFolders[i]);
    if (auto it = seen.find(p); it != seen.end()) return PathCollision{it->second, i, true, std::move(p)};
  }
  return std::nullopt;
}

}  // namespace zorv
