// File names and paths: the checks a receiver applies to names a peer sends, lexical path helpers,
// the wildcard matcher and the tree walk shared by send-list collection and archives.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/system.hpp"

namespace zorv::utils {

// The marked-files list in a working folder. No received name may be or overwrite it.
inline constexpr char kMarkedFilesName[] = "zorv-marked-files.txt";

// Drops every character that is not graphic and printable (keeps L, M, N, P, S and U+0020);
// invalid UTF-8 bytes become U+FFFD.
std::string SanitizeFileName(std::string_view name);

// Refuses non-graphic or non-printable characters, absolute names and names that are not plain
// local paths (leading separator, ':', reserved device names, leading ".." element). Names that
// Windows refuses are refused here too, because the peer may run Windows.
Result<> ValidFileName(std::string_view name);

// Cleaned absolute path of an archive entry inside dest; refuses names that land outside it.
Result<std::filesystem::path> resolveUnzipPath(const std::filesystem::path& dest, std::string_view name);

// The one check for every name a receiver is about to write, whether it comes from a received file
// list (FolderRemote joined with Name, after SanitizeFileName) or from an entry of a received archive.
// Refuses: everything ValidFileName refuses; any ".." element; any ".ssh" element (any letter case);
// any element naming the marked-files list (any letter case); a path that leaves dest lexically;
// a path whose existing part goes through a symbolic link leading out of dest (or to nothing).
// Returns the absolute path to write. dest must exist. Call it right before writing.
Result<std::filesystem::path> ResolveReceivedPath(const std::filesystem::path& dest, std::string_view name);

// ResolveReceivedPath for many names below one dest while only this process writes there and makes
// no links (an archive being unpacked): dest is resolved once, each existing folder looked at once.
class ReceivedPathResolver {
 public:
  // nothingWritten: the caller writes nothing below dest while it uses this resolver (a check of
  // every name first), so a folder found missing stays missing and what lies below it is not
  // looked at again.
  explicit ReceivedPathResolver(std::filesystem::path dest, bool nothingWritten = false)
      : dest_(std::move(dest)), nothingWritten_(nothingWritten) {}
  // leafCreatedByCaller: the caller creates the last element itself with O_CREAT | O_EXCL, which
  // fails on anything already there (a link included), so it is not looked at here; on that
  // failure the caller resolves the name again without the flag before it writes anything.
  Result<std::filesystem::path> Resolve(std::string_view name, bool leafCreatedByCaller = false);

 private:
  std::filesystem::path dest_;
  bool nothingWritten_;
  std::string absDest_, realDest_;          // resolved by the first call
  std::unordered_set<std::string> dirs_;     // folders below dest seen to be folders, not links
  std::unordered_set<std::string> missing_;  // with nothingWritten: paths found missing
};

// The text in double quotes, with '"' and '\\' escaped, control bytes as \n, \t, \x07 and the like,
// invalid UTF-8 bytes as \xff, other unprintable characters as \u200b or \U000e0001.
std::string Quote(std::string_view s);

// Lexical cleaning in the usual sense: "." elements dropped, ".." folded, repeated and trailing
// separators removed; "" becomes ".".
std::string CleanPath(std::string_view path);
// CleanPath of the path joined to the working folder (no symbolic links resolved).
Result<std::string> AbsPath(std::string_view path);
// The non-empty elements between "/" separators ("a//b/" -> "a", "b"), viewing into path.
std::vector<std::string_view> PathElements(std::string_view path);
// Folder part and base name of a cleaned path ("/a/b" -> "/a", "b"; "b" -> ".", "b").
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// Shell-style match of one name element: '*', '?', '[...]' (with '!' or '^' negation and ranges)
// and '\' escapes; neither wildcard matches '/'. A malformed pattern is "syntax error in pattern".
Result<bool> MatchName(std::string_view pattern, std::string_view name);
// Expands a pattern into the existing paths it matches, in lexical order (none is no error).
Result<std::vector<std::string>> Glob(std::string_view pattern);


// Walks root first, then everything below it in lexical order, depth first, never following
// symbolic links. The callback gets the path, its own information (null when it could not be read)
// and the error met for that path (null if none). A folder whose listing fails is reported once,
// with that error, and not entered.
enum class WalkStep { Continue, SkipDir, Stop };
using WalkFn = std::function<WalkStep(const std::string& path, const struct stat* st, const Error* err)>;
void Walk(const std::string& root, const WalkFn& fn);

}  // namespace zorv::utils
