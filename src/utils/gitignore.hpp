// A matcher for the .gitignore pattern format: blank lines and "#" comments are skipped, "!"
// negates, a trailing "/" matches folders only, a "/" elsewhere anchors the pattern to the
// folder of the .gitignore, "**" spans folders, and the last matching pattern wins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::utils {

class GitIgnore {
 public:
  // Fails only when the file cannot be read; a malformed pattern simply never matches.
  static Result<GitIgnore> CompileFile(const std::string& path);
  static GitIgnore CompileLines(std::string_view text);

  // Tests a "/"-separated path relative to the folder of the .gitignore, or a bare name. A path
  // below an ignored folder is ignored too. A trailing "/" marks the path as a folder.
  bool MatchesPath(std::string_view path, bool isDir = false) const;

 private:
  struct Pattern {
    std::vector<std::string> segments;
    bool negate = false;
    bool dirOnly = false;
    bool anchored = false;
  };
  bool decide(const std::vector<std::string_view>& segs, bool isDir) const;

  std::vector<Pattern> patterns_;
};

}  // namespace zorv::utils
