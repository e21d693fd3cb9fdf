// Pseudo-link files: where symbolic links cannot be made, the staging folder holds a small file
// with the arrow "→" and the target path instead. Only files this program wrote count as such,
// told by an extended-attribute mark; the window and the web server read them through the one
// function here, so they agree on what is a reference and what is plain content.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

struct stat;

namespace zorv::utils {

inline constexpr std::string_view kPseudoLinkPrefix = "\xE2\x86\x92";  // "→"
inline constexpr size_t kPseudoLinkMaxPath = 4196;
// Set on every pseudo-link file this program writes: the SHA-256 of its content. A file without
// it (an upload, a received file, a recording) is never read as a reference.
inline constexpr const char* kPseudoLinkAttr = "user.zorv.pseudolink";
// Error texts the reader fails with.
inline constexpr const char* kPseudoLinkNotOne = "invalid argument";
inline constexpr const char* kPseudoLinkGone = "file does not exist";

// The mark for a pseudo-link file of this content (hex SHA-256).
std::string PseudoLinkMark(std::string_view content);

// The target of the pseudo-link file at path, whose lstat the caller holds: a regular file in a
// folder named "send", of at most the prefix and kPseudoLinkMaxPath bytes, starting with the
// prefix, carrying the mark of its content, and naming a path that exists. Fails with
// kPseudoLinkNotOne for anything else, kPseudoLinkGone when the target is gone, or the error of a
// failed open or read.
Result<std::string> ReadPseudoLink(const std::string& path, const struct stat& lst);

}  // namespace zorv::utils
