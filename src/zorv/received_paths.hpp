// Where the entries of a file list land below the receiver's working folder, and the check that no
// two of them land on one path: the later one would silently replace the earlier.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"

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

// The receiver's check of a path it is about to write (utils::ResolveReceivedPath against the
// working folder), with each folder resolved once: a later path in a folder that has passed needs
// only its own name checked and its last element looked at. Anything that may put a link where a
// folder was (a received link, a removal) must be followed by Forget.
class ReceivedPathCheck {
 public:
  // What a check saw of p itself, when it looked at it (a path in a folder that has passed), so
  // that the caller need not look again.
  struct Seen {
    bool exists = false;
    struct stat st {};
  };
  // p is relative to the working folder, cleaned ("a.txt", "photos/trip/b.bin").
  Result<> Check(const std::string& p, std::optional<Seen>* seen = nullptr);
  // Check of a path of the file list, before anything is written. One it finds missing is not
  // looked at again by its next Check, which reports it missing: the receiver creates such a file
  // with O_EXCL | O_NOFOLLOW, which fails on anything that appeared there meanwhile, a link too.
  // Every path of the list is checked this way before anything is written, and the paths in a
  // folder that is not there are all missing without looking at each. nameValid: the caller has
  // passed p through utils::ValidFileName already.
  Result<> CheckAnnounced(const std::string& p, bool nameValid = false);
  void Forget() {
    passed_.clear();
    missing_.clear();
    absentFolders_.clear();
  }

 private:
  Result<> check(const std::string& p, std::optional<Seen>* seen, bool nameValid, bool announced);
  bool folderAbsent(const std::string& folder);

  std::unordered_set<std::string> passed_;   // folders whose every existing element stays inside
  std::unordered_set<std::string> missing_;  // paths found missing and not checked since
  // While the list is checked (nothing written yet): folder -> not there.
  bool announcing_ = false;
  std::unordered_map<std::string, bool> absentFolders_;
};

}  // namespace zorv
