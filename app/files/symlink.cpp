/*
 * Works on paths as text, creates and reads links, and lists staged trees through them. Where real
 * symbolic links can't be made, Symlink writes a marked small file instead, and Readlink reads
 * both kinds, so the listings treat them alike. lsr gives a display name beside each path, lsr2
 * just the files, and both keep a visited set against loops and repeats. linkByTarget goes the
 * other way, from a path back to the staged entry that leads to it. cleanPath underlies nearly all
 * of this, since visited sets and prefix tests compare strings.
 */
#include "files/symlink.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <unordered_set>

#include <fmt/ranges.h>
#include <openssl/sha.h>

#include "core/app.hpp"
#include "base/text.hpp"
#include "base/system.hpp"
#include "core/app_state.hpp"
#include "base/log.hpp"
#include "core/platform.hpp"
#include "utils/pseudo_link.hpp"

namespace zorv::app {
namespace {

constexpr char kSep = std::filesystem::path::preferred_separator;

std::string hexOf(const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data());
  return md;
}

bool isDirFollow(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool existsFollow(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Unlike isDirFollow, a link to a folder is not a folder here; walk relies on this to stay out of
// linked folders.
bool isDirOwn(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the path absolute and clean by text alone: links are not resolved and the path need not
// exist.
std::optional<std::string> absolute(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  return cleanPath(abs.string());
}

// A link's target as lsr and lsr2 use it: a relative target is taken from the link's folder.
std::string resolveTarget(const std::string& link, const std::string& target) {
  // An absolute target is returned as it is. For link /a/b/l, the target ../c becomes /a/c.
  if (!target.empty() && target.front() == kSep) return target;
  return joinPath(dirName(link), target);
}

Result<> writePseudoLink(const std::string& target, const std::string& link) {
  std::string path = pathKey(target);
  // A longer path would not be read back, and the file would go out as an ordinary one.
  if (path.empty() || path.size() > kPseudoLinkMaxPath) return Failf("pseudo-link target too long: {} bytes", path.size());
  std::string content = std::string(kPseudoLinkPrefix) + path;
  // O_NOFOLLOW makes the open fail if a symbolic link already stands at this path, instead of
  // overwriting what it points to. An ordinary file there is truncated.
  Fd fd = TRY(sys::Open(link, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  Result<> w = sys::PwriteAll(fd, bytes, 0, link);
  // The mark is computed from the exact content written, so the content must not change after
  // this.
  std::string mark = utils::PseudoLinkMark(content);
  // Without the mark the file would never be read as a link: let the caller copy instead.
  if (w && ::fsetxattr(fd.get(), kPseudoLinkAttr, mark.data(), mark.size(), 0) != 0) {
    w = std::unexpected(SysError("setxattr", link, errno));
  }
  // Removes the half-made file, so that none is left behind looking like ordinary data.
  if (!w) {
    fd.reset();
    ::unlink(link.c_str());
    return w;
  }
  return sys::Close(fd, link);
}

// Breadth-first walk below start; folders by their own kind, links are not followed.
void walk(const std::string& start, std::unordered_set<std::string>& visited, Listing& out,
          const std::function<std::string(const std::string&)>& display) {
  std::deque<std::string> queue{start};
  while (!queue.empty()) {
    std::string dir = std::move(queue.front());
    queue.pop_front();
    for (const auto& name : ls(dir)) {
      std::string full = joinPath(dir, name);
      // The caller shares one visited set between several walks, so an entry reached by two routes
      // is listed once, under the name of the first.
      if (!visited.insert(full).second) continue;
      if (isDirOwn(full)) {
        queue.push_back(std::move(full));
      } else {
        // The name is made before full is moved away on the next line. Names and paths grow
        // together, so equal indexes belong together.
        out.names.push_back(pathKey(display(full)));
        out.paths.push_back(std::move(full));
      }
    }
  }
}

// Base /a and path /a/b/c give "b/c". A path outside the base falls through to the library and may
// begin with "..".
std::string relativeTo(const std::string& base, const std::string& path) {
  if (path == base) return ".";
  std::string prefix = base;
  if (prefix.empty() || prefix.back() != kSep) prefix += kSep;
  if (path.starts_with(prefix)) return path.substr(prefix.size());
  return std::filesystem::path(path).lexically_relative(base).string();
}

}  // namespace

std::atomic<bool>& forwardMode() { return zorvApp().forwardMode(); }

StagingSelector stagingUnder(std::string folder) {
  return [folder = cleanPath(folder)](const std::string& element) {
    if (element.empty()) return folder;
    // Resolving the element as if it stood at a root keeps ".." from climbing out.
    std::string rel = cleanPath(std::string(1, kSep) + pathKey(element));
    // "../../x" becomes "/../../x", which cleans to "/x" and ends as folder/x. An element that
    // cleans to the bare root means the folder itself.
    return rel.size() <= 1 ? folder : joinPath(folder, rel.substr(1));
  };
}

std::string pathKey(std::string_view path) {
  std::string out(path);
  if constexpr (kSep != '/') std::replace(out.begin(), out.end(), '/', kSep);
  return out;
}

// Purely textual: "a/./b/../c" gives "a/c", and "a/.." gives ".". Since links are not looked at,
// removing ".." can name another place than the system would reach.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == kSep;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find(kSep, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the element before it. With none left to remove, a relative path keeps it
      // ("../../x" stays), while a rooted one drops it, as nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? std::string(1, kSep) : std::string();
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += kSep;
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// An absolute second part is appended, not taken instead: "/a" and "/b" give "/a/b", unlike the /
// operator of std::filesystem::path. Two empty parts give an empty string, not ".".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += kSep;
  s += b;
  return cleanPath(s);
}

// Trailing separators are ignored, so "/a/b/" gives "b". An empty path gives ".", the root gives
// itself.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == kSep) path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == std::string_view(&kSep, 1)) return std::string(1, kSep);
  size_t i = path.rfind(kSep);
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

// Cuts after the last separator, so "/a/b" gives "/a" but "/a/b/" gives "/a/b", unlike baseName,
// which ignores the trailing one.
std::string dirName(std::string_view path) {
  size_t i = path.rfind(kSep);
  if (i == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, i + 1));
}

Result<> makeDirs(const std::string& dir) {
  std::error_code ec;
  if (dir.empty() || isDirFollow(dir)) return Ok();
  std::filesystem::path p(dir);
  std::vector<std::filesystem::path> missing;
  // Climbs from the wanted folder to the nearest existing ancestor. The root is its own parent, so
  // without the break below the loop would not end there.
  for (; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // The list was filled from the inside out, so it is run backwards to make parents first. EEXIST
  // is accepted because another thread or process may have made the folder meanwhile.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(SysError("mkdir", it->string(), errno));
  }
  // Catches an ordinary file standing where the folder should be: it exists, so nothing was
  // missing and no mkdir has failed.
  if (!isDirFollow(dir)) return std::unexpected(SysError("mkdir", dir, ENOTDIR));
  return Ok();
}

// A folder that can't be opened gives an empty list, so callers can't tell it from an empty one.
std::vector<std::string> ls(const std::string& dir) {
  std::vector<std::string> names;
  if (dir.empty()) return names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The refusals come before makeDirs, so a refused call leaves no folders behind. An existing link
// makes the real symlink call fail.
Result<> Symlink(const std::string& target, const std::string& link) {
  if (asMobile()) return Fail("isMobile");
  if (forwardMode().load()) return Fail("swap");
  std::string base = baseName(target);
  if (base.size() >= 11 && base.starts_with(kStdinPrefix)) return Fail("stdin");
  TRY(makeDirs(dirName(link)));
  if (CanCreateSymlinks()) {
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      return Failf("symlink {} {}: {}", target, link, std::strerror(errno));
    }
    return Ok();
  }
  return writePseudoLink(target, link);
}

Result<std::string> Readlink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SysError("lstat", path, errno));
  return Readlink(path, st);
}

Result<std::string> Readlink(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    // readlink cuts a long target silently and adds no terminator. The extra byte shows whether
    // all of it fitted: a target of 5 bytes in a buffer of 6 returns 5, while a full buffer is
    // doubled and read again. Some file systems report size 0, hence the fallback.
    std::string buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return std::unexpected(SysError("readlink", path, errno));
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }
  if (S_ISDIR(st.st_mode)) return Fail(kErrInvalid);
  return utils::ReadPseudoLink(path, st);
}

bool isLinkDir(const std::string& path) {
  // stat sees through a real link but takes a pseudo-link for a plain file, so the target is also
  // read and checked below.
  if (isDirFollow(path)) return true;
  auto target = Readlink(path);
  if (!target) return false;
  LOG_DEBUG("is symlink {} to {}", path, *target);
  return isDirFollow(*target);
}

bool hasFolder(const std::string& dir) {
  for (const auto& name : ls(dir)) {
    std::string full = joinPath(dir, name);
    if (isDirOwn(full)) return true;
    auto target = Readlink(full);
    if (target && isDirFollow(*target)) return true;
  }
  return false;
}

Listing lsr(const std::string& path) {
  Listing out;
  auto root = absolute(path);
  if (!root) return out;
  DIR* probe = ::opendir(root->c_str());
  if (!probe) return out;
  ::closedir(probe);

  struct Entry {
    std::string name, fullPath;
    bool isSymlink = false;
    std::string target;
    bool isDir = false;
  };
  std::unordered_set<std::string> visited;
  std::vector<Entry> entries;
  // All top entries are marked visited before any walk begins. A link to a sibling folder
  // therefore doesn't list its content twice: the walk of the folder itself does that.
  for (auto& name : ls(*root)) {
    Entry e;
    e.fullPath = joinPath(*root, name);
    if (!visited.insert(e.fullPath).second) continue;
    e.name = std::move(name);
    if (auto t = Readlink(e.fullPath)) {
      e.isSymlink = true;
      e.target = resolveTarget(e.fullPath, *t);
      e.isDir = isDirFollow(e.target);
    } else {
      e.isDir = isDirOwn(e.fullPath);
    }
    entries.push_back(std::move(e));
  }
  for (const auto& e : entries) {
    if (e.isSymlink && e.isDir) {
      out.paths.push_back(e.fullPath);
      out.names.push_back(pathKey(e.name));
      if (visited.insert(e.target).second) {
        // Names go under the link, paths under its target: with link pics to /data/pics, the file
        // /data/pics/a/b.jpg is named pics/a/b.jpg.
        walk(e.target, visited, out, [&](const std::string& f) { return joinPath(e.name, relativeTo(e.target, f)); });
      }
    } else if (e.isSymlink) {
      out.paths.push_back(e.target);
      out.names.push_back(pathKey(e.name));
    } else if (e.isDir) {
      out.paths.push_back(e.fullPath);
      out.names.push_back(pathKey(e.name));
      walk(e.fullPath, visited, out, [&](const std::string& f) { return relativeTo(*root, f); });
    } else {
      out.paths.push_back(e.fullPath);
      out.names.push_back(pathKey(e.name));
    }
  }
  return out;
}

// Returns no folders and, unlike lsr, follows folder links at every depth. A link that leads to no
// folder is returned by its own path.
std::vector<std::string> lsr2(const std::string& path) {
  std::vector<std::string> out;
  auto start = absolute(path);
  if (!start) return out;
  std::string first = *start;
  if (auto t = Readlink(*start)) {
    std::string resolved = resolveTarget(*start, *t);
    if (existsFollow(resolved) && !isDirFollow(resolved)) out.push_back(*start);
    first = resolved;
  }
  std::unordered_set<std::string> visited{first};
  std::deque<std::string> queue{first};
  while (!queue.empty()) {
    std::string dir = std::move(queue.front());
    queue.pop_front();
    for (const auto& name : ls(dir)) {
      std::string full = joinPath(dir, name);
      if (visited.contains(full)) continue;
      if (auto t = Readlink(full)) {
        std::string resolved = resolveTarget(full, *t);
        if (isDirFollow(resolved)) {
          // Marking the resolved folder ends loops: in /r, a link a/back to /r resolves to the
          // visited start and is not queued again.
          if (visited.insert(resolved).second) queue.push_back(std::move(resolved));
        } else {
          out.push_back(std::move(full));
        }
      } else if (isDirOwn(full)) {
        visited.insert(full);
        queue.push_back(std::move(full));
      } else {
        out.push_back(std::move(full));
      }
    }
  }
  return out;
}

std::string hashToFilename(std::string_view text) {
  auto md = sha256(text);
  // The first 8 of the 32 digest bytes give 16 hex digits, the stem length validHash expects.
  return hexOf(md.data(), 8) + ".txt";
}

bool validHash(std::string_view path, std::string_view content) {
  std::string base = baseName(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = LowerAscii(base.substr(dot));
  if (ext != ".txt") return false;
  std::string_view stem = std::string_view(base).substr(0, dot);
  if (stem.size() != 16) return false;
  unsigned char bytes[8];
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 8; ++i) {
    int hi = nibble(stem[2 * i]), lo = nibble(stem[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // Without content only the form of the name is checked.
  if (content.empty()) return true;
  auto md = sha256(content);
  // Compares bytes, not text, so upper-case digits in the name match too.
  return std::memcmp(md.data(), bytes, 8) == 0;
}

bool isCached(std::string_view dir, std::string_view path) {
  if (dir.empty() || path.empty() || path.size() < dir.size()) return false;
  if (dir.front() != kSep || path.front() != kSep) return false;
  std::string d = cleanPath(pathKey(dir));
  std::string p = cleanPath(pathKey(path));
  if (p == d) return true;
  // The separator keeps /a/bc from counting as inside /a/b.
  if (d.back() != kSep) d += kSep;  // the root already ends in one
  return p.starts_with(d);
}

Result<std::string> linkByTarget(const std::string& path, const StagingSelector& selector) {
  auto names = ls(selector(""));
  LOG_DEBUG("ls {}", fmt::join(names, " "));
  for (const auto& name : names) {
    std::string entry = selector(name);
    LOG_DEBUG("link {}", entry);
    auto target = Readlink(entry);
    if (!target) continue;
    LOG_DEBUG("parent {} target {}", *target, path);
    // Matches when the target is the path itself or a folder above it. A relative target never
    // matches, as isCached needs two absolute paths. The first match in sorted order wins, and the
    // entry is returned, not its target.
    if (isCached(*target, path)) {
      LOG_DEBUG("return {} ", entry);
      return entry;
    }
  }
  return Fail(kErrNotFoundLink);
}

}  // namespace zorv::app
