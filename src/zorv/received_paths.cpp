/*
 * Works out the relative paths that file-list entries are received under, finds two that would
 * share one, and checks a path before it is written. ReceivedPathCheck keeps what it learns
 * between calls: folders that passed, paths found missing and folders found absent. CheckAnnounced
 * fills these caches while the list is checked; the first Check after it ends that phase.
 */
#include "zorv/received_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <unordered_map>

#include "utils/filenames.hpp"
#include "base/text.hpp"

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
    // A known path keeps its earlier index: with one path at 0 and again at 2, it->second is 0 and
    // i is 2.
    auto [it, fresh] = seen.emplace(p, i);
    if (!fresh) return PathCollision{it->second, i, false, std::move(p)};
  }
  // Folders are looked up but not added, so two equal empty folders are no collision.
  for (size_t i = 0; i < emptyFolders.size(); ++i) {
    std::string p = receivedFolder(emptyFolders[i]);
    if (auto it = seen.find(p); it != seen.end()) return PathCollision{it->second, i, true, std::move(p)};
  }
  return std::nullopt;
}

bool ReceivedPathCheck::folderAbsent(const std::string& folder) {
  auto [it, fresh] = absentFolders_.try_emplace(folder, false);
  if (fresh) {
    struct stat st {};
    // Any failure but ENOENT, and the working folder itself (""), counts as not absent, so paths
    // there are looked at one by one.
    it->second = !folder.empty() && ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT;
  }
  return it->second;
}

Result<> ReceivedPathCheck::Check(const std::string& p, std::optional<Seen>* seen) {
  if (announcing_) {
    // The receiver may write from now on: what was absent may not stay so.
    announcing_ = false;
    absentFolders_.clear();
  }
  return check(p, seen, false, false);
}

Result<> ReceivedPathCheck::check(const std::string& p, std::optional<Seen>* seen, bool nameValid, bool announced) {
  const size_t slash = p.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : p.substr(0, slash);
  std::string_view name = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  const std::string low = LowerAscii(name);
  // Names the full check has a word for, and a last element that is a link, take the full check.
  bool full = !passed_.count(folder) || name == ".." || low == ".ssh" || low == utils::kMarkedFilesName;
  if (!full) {
    Seen look;
    // erase uses the note up: the next Check of p skips lstat, a later one looks again.
    if (missing_.erase(p) == 0 && !(announced && folderAbsent(folder))) {
      look.exists = ::lstat(p.c_str(), &look.st) == 0;
    }
    if (look.exists && S_ISLNK(look.st.st_mode)) full = true;
    if (seen) *seen = look;
  }
  if (!full) return nameValid ? Ok() : utils::ValidFileName(p);
  TRY(utils::ResolveReceivedPath(".", p));
  passed_.insert(std::move(folder));
  return Ok();
}

Result<> ReceivedPathCheck::CheckAnnounced(const std::string& p, bool nameValid) {
  std::optional<Seen> seen;
  announcing_ = true;
  TRY(check(p, &seen, nameValid, true));
  // seen stays empty for the path that took a new folder through the full check, so that path is
  // not noted as missing.
  if (seen && !seen->exists) missing_.insert(p);
  return Ok();
}

}  // namespace zorv
