/*
 * Copies a tree depth-first, handing each file to the caller's function, and renames behind a
 * guard. copyFiles makes the destination, then one TreeCopy recurses from the source: a folder
 * passes its path relative to the destination to its children, and they add their own names. A
 * failing child is put in the report by its parent and the walk goes on, so only the error of the
 * top step reaches the caller. Rename stands apart and compares paths as text before it asks the
 * system.
 */
#include "files/copy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "core/app_state.hpp"
#include "base/log.hpp"
#include "files/storage.hpp"
#include "files/symlink.hpp"

namespace zorv::app {
namespace {

// Holds the copy function by reference, so an instance must not outlive the function object it was
// given.
class TreeCopy {
 public:
  TreeCopy(std::string destination, const CopyFileFunc& copy) : destination_(std::move(destination)), copy_(copy) {}

  Result<> step(const QUrl& uri, std::string rel) {
    std::string text = uri.toString().toStdString();
    // Only folders enter visited_. One reached again under the same URI text is refused instead of
    // being listed twice.
    if (visited_.contains(text)) return Failf("walk visited {}", text);
    // The top has depth 0 and adds no name, so the source's content lands directly in the
    // destination. With destination /d, child folder a gets /d/a and its file f gets /d/a/f.
    if (depth_ > 0) rel = joinPath(rel, uriBase(uri));
    std::string target = rel.empty() ? destination_ : joinPath(destination_, rel);
    ++depth_;
    struct Lower {
      int& d;
      ~Lower() { --d; }
    } lower{depth_};

    if (IsDirectory(uri)) {
      visited_.insert(text);
      auto children = List(uri);
      if (!children) return FailWrap(children.error(), "walk list {}", text);
      if (children->empty()) {
        // An empty folder is part of what was received: it is made, not passed over.
        if (auto r = makeDirs(target); !r) return FailWrap(r.error(), "walk MkdirAll");
        return Ok();
      }
      LOG_DEBUG("walk list {}: {}", text, children->size());
      std::string here = std::filesystem::path(target).lexically_relative(destination_).string();
      // The result is empty when no relative path exists, as between an absolute and a relative
      // one. For the top folder it is ".", cleared so that children start from an empty prefix.
      if (here.empty()) return Failf("walk rel {}: not below {}", target, destination_);
      if (here == ".") here.clear();
      for (const auto& child : *children) {
        if (child.toString() == uri.toString()) {
          LOG_DEBUG("walk skipping {}", text);
          continue;
        }
        if (auto r = step(child, here); !r) {
          Error e(fmt::format("walk {} walk {}: {}", text, child.toString().toStdString(), r.error().text()), r.error());
          LOG_ERROR("{}", e);
          report_.skipped.push_back(std::move(e));
        }
      }
      return Ok();
    }
    // Each folder is made once, by its first file, not asked after again for every file in it.
    if (std::string dir = dirName(target); !made_.contains(dir)) {
      if (auto r = makeDirs(dir); !r) return FailWrap(r.error(), "walk MkdirAll");
      made_.insert(std::move(dir));
    }
    if (auto r = copy_(uri, target); !r) return FailWrap(r.error(), "walk copyFile {} {}", text, target);
    LOG_DEBUG("walk copyFile {} {}", text, target);
    return Ok();
  }

  // Moves the report out, so call it once, after step has returned.
  CopyReport take() { return std::move(report_); }

 private:
  std::string destination_;
  const CopyFileFunc& copy_;
  std::unordered_set<std::string> visited_, made_;
  int depth_ = 0;
  CopyReport report_;
};

}  // namespace

Result<CopyReport> copyFiles(const QUrl& source, const std::string& destination, const CopyFileFunc& copy) {
  if (IsDirectory(source)) {
    if (auto r = makeDirs(destination); !r) return FailWrap(r.error(), "mkDirAll");
    TreeCopy tree(destination, copy);
    TRY(tree.step(source, ""));
    return tree.take();
  }
  LOG_DEBUG("copyFile {} {}", source.toString().toStdString(), destination);
  TRY(copy(source, destination));
  return CopyReport{};
}

Result<> Rename(const std::string& source, const std::string& destination) {
  if (!envValue("ZORV_NO_RENAME").empty()) return Fail("no rename");
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Failf("stat {}: {}", source, std::strerror(errno));
  std::error_code ec;
  std::string absSource = cleanPath(std::filesystem::absolute(source, ec).string());
  if (ec) return Failf("abs {}: {}", source, ec.message());
  std::string absDest = cleanPath(std::filesystem::absolute(destination, ec).string());
  if (ec) return Failf("abs {}: {}", destination, ec.message());
  std::string prefix = absSource;
  // With the trailing separator, source /a/b blocks /a/b/c but not its sibling /a/bc. The root
  // already ends in one.
  if (prefix.back() != std::filesystem::path::preferred_separator) prefix += std::filesystem::path::preferred_separator;
  if (absDest.starts_with(prefix)) return Fail("destination cannot be inside source directory");
  if (std::rename(source.c_str(), destination.c_str()) != 0) {
    return Failf("rename {} {}: {}", source, destination, std::strerror(errno));
  }
  return Ok();
}

}  // namespace zorv::app
