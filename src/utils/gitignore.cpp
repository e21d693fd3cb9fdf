#include "utils/gitignore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/filenames.hpp"

namespace zorv::utils {
namespace {

bool matchSegments(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string_view>& path,
                   size_t qi) {
  if (pi == pat.size()) return qi == path.size();
  if (pat[pi] == "**") {
    // A trailing "**" means "everything inside", so it needs at least one element.
    if (pi + 1 == pat.size()) return qi < path.size();
    for (size_t k = qi; k <= path.size(); ++k) {
      if (matchSegments(pat, pi + 1, path, k)) return true;
    }
    return false;
  }
  if (qi == path.size()) return false;
  auto m = MatchName(pat[pi], path[qi]);
  if (!m || !*m) return false;
  return matchSegments(pat, pi + 1, path, qi + 1);
}

}  // namespace

GitIgnore GitIgnore::CompileLines(std::string_view text) {
  GitIgnore g;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trailing spaces go unless escaped with a backslash.
    while (line.ends_with(' ') && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    Pattern p;
    if (line.starts_with('!')) {
      p.negate = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      p.dirOnly = true;
      while (line.ends_with('/')) line.remove_suffix(1);
    }
    p.anchored = line.find('/') != std::string_view::npos;
    for (auto s : PathElements(line)) p.segments.emplace_back(s);
    if (p.segments.empty()) continue;
    g.patterns_.push_back(std::move(p));
  }
  return g;
}

Result<GitIgnore> GitIgnore::CompileFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(SysError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return CompileLines(text);
}

bool GitIgnore::decide(const std::vector<std::string_view>& segs, bool isDir) const {
  bool ignored = false;
  for (const auto& p : patterns_) {
    if (p.dirOnly && !isDir) continue;
    bool hit = p.anchored ? matchSegments(p.segments, 0, segs, 0)
                          : matchSegments(p.segments, 0, {segs.back()}, 0);
    if (hit) ignored = !p.negate;
  }
  return ignored;
}

bool GitIgnore::MatchesPath(std::string_view path, bool isDir) const {
  while (path.starts_with("./")) path.remove_prefix(2);
  if (path.ends_with('/')) isDir = true;
  auto segs = PathElements(path);
  if (segs.empty()) return false;
  // Once a folder is ignored nothing below it can come back, as in git.
  for (size_t k = 1; k < segs.size(); ++k) {
    if (decide({segs.begin(), segs.begin() + static_cast<std::ptrdiff_t>(k)}, true)) return true;
  }
  return decide(segs, isDir);
}

}  // namespace zorv::utils
