// References in the staging folder: symbolic links, pseudo-link files (for processes that may not
// make links), text items, and the listings that the send queue and the received-files list show.
// Everything here is stateless and callable from any thread; the file system is the only state.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "utils/pseudo_link.hpp"

struct stat;

namespace zorv::app {

// Error texts callers test for.
inline constexpr const char* kErrInvalid = "invalid argument";
inline constexpr const char* kErrNotExist = "file does not exist";
inline constexpr const char* kErrNotFoundLink = "linkByTarget: not found link";
inline constexpr const char* kStdinPrefix = "zorv-stdin-";
// Pseudo-link files and their mark (utils/pseudo_link.hpp, shared with the web server).
using utils::kPseudoLinkAttr;
using utils::kPseudoLinkMaxPath;
using utils::kPseudoLinkPrefix;

// On while the Send tab sends from the receive folder; links are refused then.
std::atomic<bool>& forwardMode();

// The staging-folder selector: the folder itself for "", else the path of an element inside it.
using StagingSelector = std::function<std::string(const std::string& element)>;
// A selector for a fixed folder. ".." elements never lead out of it.
StagingSelector stagingUnder(std::string folder);

// Row-map keys and joined paths use the platform separator; on Linux the key is the path as is.
std::string pathKey(std::string_view path);
// Lexical clean: repeated separators, "." and ".." elements resolved (".." at the root dropped).
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);

Result<> Symlink(const std::string& target, const std::string& link);
Result<std::string> Readlink(const std::string& path);
// The same for a path whose lstat the caller already holds.
Result<std::string> Readlink(const std::string& path, const struct stat& lst);
bool isLinkDir(const std::string& path);
bool hasFolder(const std::string& dir);

struct Listing {
  std::vector<std::string> paths;
  std::vector<std::string> names;  // display names, same length as paths
};
Listing lsr(const std::string& path);
std::vector<std::string> lsr2(const std::string& path);

std::string hashToFilename(std::string_view text);
bool validHash(std::string_view path, std::string_view content);
bool isCached(std::string_view dir, std::string_view path);
Result<std::string> linkByTarget(const std::string& path, const StagingSelector& selector);

// Makes a folder and its missing parents with permission 0700.
Result<> makeDirs(const std::string& dir);

// The names of a folder's entries in name order; empty for an empty path or an unreadable folder.
std::vector<std::string> ls(const std::string& dir);

}  // namespace zorv::app
