#include "zorv/files_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/log.hpp"
#include "utils/config_dir.hpp"
#include "utils/filenames.hpp"
#include "utils/marked_files.hpp"

namespace zorv {
namespace {

std::vector<std::string_view> elements(const std::string& cleaned) {
  auto out = utils::PathElements(cleaned);
  if (out.size() == 1 && out[0] == ".") out.clear();
  return out;
}

bool marked(const utils::IgnoredPaths& ignored, const std::string& path) {
  auto it = ignored.find(path);
  return it != ignored.end() && it->second;
}

FileInfo record(const std::string& name, std::string folderRemote, const std::string& folderSource,
                const struct stat& st) {
  FileInfo f;
  f.Name = name;
  f.FolderRemote = std::move(folderRemote);
  f.FolderSource = folderSource;
  f.Size = st.st_size;
  f.ModTime = FileTime::Local(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  f.Mode = FileModeFromStat(st.st_mode);
  return f;
}

std::string trimPrefix(const std::string& s, const std::string& prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

Result<> walkFolder(const std::string& root, const utils::IgnoredPaths& ignored, FilesInfo& out) {
  std::string prefix = utils::DirName(root);
  if (!prefix.ends_with('/')) prefix += '/';
  if (prefix.ends_with("//")) prefix.pop_back();
  std::optional<Error> failure;
  utils::Walk(root, [&](const std::string& path, const struct stat* st, const Error* err) {
    if (err) {
      failure = *err;
      return utils::WalkStep::Stop;
    }
    if (S_ISDIR(st->st_mode)) {
      if (marked(ignored, path)) return utils::WalkStep::SkipDir;
      ++out.folderCount;
      if (auto empty = isEmptyFolder(path); empty && *empty) {
        FileInfo f;
        f.FolderRemote = trimPrefix(path, prefix) + "/";
        out.emptyFolders.push_back(std::move(f));
      }
      return utils::WalkStep::Continue;
    }
    if (!marked(ignored, path)) {
      std::string dir = utils::DirName(path);
      out.files.push_back(record(utils::BaseName(path), trimPrefix(dir, prefix) + "/", dir, *st));
    }
    return utils::WalkStep::Continue;
  });
  if (failure) return std::unexpected(*failure);
  return Ok();
}

// The archive step for one folder: pack, list for removal, describe.
Result<> addArchive(const std::string& name, const utils::IgnoredPaths& ignored,
                    const std::vector<std::string>& exclusions, FilesInfo& out) {
  std::string withSlash = name.ends_with('/') ? name : name + "/";
  std::string folder = utils::DirName(withSlash);
  // Named after the folder's own name, so that "." or "a/.." still give a sensible archive name.
  std::string base = utils::BaseName(TRY(utils::AbsPath(folder)));
  if (base == "/") return Fail("cannot archive the root folder");
  std::string archive = base + ".zip";
  // An archive that an ended run listed for removal and did not get to remove (it was killed) is
  // that run's leftover, not the user's file: it goes, and the folder is packed again. One that a
  // running send may still offer stays in the way.
  struct stat left {};
  if (::lstat(archive.c_str(), &left) == 0 && S_ISREG(left.st_mode) && utils::LeftByEndedRun(archive)) {
    if (::unlink(archive.c_str()) == 0) LOG_DEBUG("removed {} left by an earlier send", archive);
  }
  TRY(utils::ZipDirectory(archive, folder, ignored, exclusions));
  utils::MarkFileForRemoval(archive);
  struct stat st {};
  if (::lstat(archive.c_str(), &st) != 0) return std::unexpected(SysError("lstat", archive, errno));
  std::string absArchive = TRY(utils::AbsPath(archive));
  FileInfo f = record(utils::BaseName(absArchive), "./", utils::DirName(absArchive), st);
  f.TempFile = true;
  f.IsIgnored = marked(ignored, absArchive);
  if (!f.IsIgnored) out.files.push_back(std::move(f));
  return Ok();
}

}  // namespace

bool isChild(const std::string& parent, const std::string& child) {
  std::string p = utils::CleanPath(parent), c = utils::CleanPath(child);
  if (p.starts_with('/') != c.starts_with('/')) return false;
  auto pe = elements(p), ce = elements(c);
  size_t common = 0;
  while (common < pe.size() && common < ce.size() && pe[common] == ce[common]) ++common;
  // A parent that climbs further than the child cannot be related lexically.
  for (size_t i = common; i < pe.size(); ++i) {
    if (pe[i] == "..") return false;
  }
  std::string rel;
  for (size_t i = common; i < pe.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (size_t i = common; i < ce.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += ce[i];
  }
  return !rel.starts_with("..");
}

Result<bool> isEmptyFolder(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return std::unexpected(SysError("open", path, errno));
  // A listing that fails before its end says nothing about emptiness.
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(SysError("readdirent", path, err));
      return true;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") break;
  }
  ::closedir(d);
  return false;
}

void gitWalk(const std::string& folder, const utils::GitIgnore& rules, utils::IgnoredPaths& ignored) {
  std::string lastIgnored;
  bool inside = false;
  std::string rootBase = utils::BaseName(folder);
  utils::Walk(folder, [&](const std::string& path, const struct stat* st, const Error* err) {
    if (err) {
      LOG_ERROR("filepath error");
      LOG_DEBUG("{}", *err);
      return utils::WalkStep::Stop;
    }
    bool dir = S_ISDIR(st->st_mode);
    if (inside && isChild(lastIgnored, path)) {
      ignored[path] = true;
    } else if (dir && utils::BaseName(path) == rootBase) {
      inside = false;
    } else if (rules.MatchesPath(utils::BaseName(path), dir)) {
      ignored[path] = true;
      inside = true;
      lastIgnored = path;
    } else {
      ignored[path] = false;
      inside = false;
    }
    return utils::WalkStep::Continue;
  });
}

Result<FilesInfo> GetFilesInfo(const std::vector<std::string>& names, bool zipFolder, bool ignoreGit,
                               const std::vector<std::string>& exclusions) {
  std::vector<std::string> expanded;
  for (const auto& n : names) {
    if (n.find('*') == std::string::npos) {
      expanded.push_back(n);
      continue;
    }
    for (auto& m : TRY(utils::Glob(n))) expanded.push_back(std::move(m));
  }

  utils::IgnoredPaths ignored;
  if (ignoreGit) {
    // The working folder's rules are tested against the names; a bad file there is passed over.
    if (utils::Exists(".gitignore")) {
      if (auto rules = utils::GitIgnore::CompileFile(".gitignore")) {
        // Each name is tested as the user wrote it, not in its absolute form.
        for (const auto& n : expanded) {
          std::string abs = TRY(utils::AbsPath(n));
          struct stat st {};
          bool dir = ::lstat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
          if (rules->MatchesPath(n, dir)) ignored[abs] = true;
        }
      }
    }
    for (const auto& n : expanded) {
      std::string abs = TRY(utils::AbsPath(n));
      struct stat st {};
      if (::lstat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      std::string file = abs == "/" ? "/.gitignore" : abs + "/.gitignore";
      if (!utils::Exists(file)) continue;
      auto rules = TRY(utils::GitIgnore::CompileFile(file));
      gitWalk(abs, rules, ignored);
    }
  }

  FilesInfo out;
  for (const auto& n : expanded) {
    std::string abs = TRY(utils::AbsPath(n));
    // The entry itself: a trailing separator must not make a link to a folder count as one.
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) return std::unexpected(SysError("lstat", n, errno));
    if (S_ISDIR(st.st_mode) && zipFolder) {
      TRY(addArchive(n, ignored, exclusions, out));
    } else if (S_ISDIR(st.st_mode)) {
      TRY(walkFolder(abs, ignored, out));
    } else if (!marked(ignored, abs)) {
      out.files.push_back(record(utils::BaseName(abs), "./", utils::DirName(abs), st));
    }
  }
  return out;
}

}  // namespace zorv
