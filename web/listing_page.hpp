// The folder page a browser gets for a GET of a folder: a template built into the program (a
// newer "directory.html" beside the executable replaces it) with the breadcrumbs, the rows and
// the chat block filled in by the server.
#pragma once

#include <string>
#include <string_view>

namespace zorv::web {

// The template: the replacement file when it is newer than the executable and readable whole,
// else the built-in page.
std::string getDirectoryHTML();

// The breadcrumb bar of a folder page for a current path ("/" or "/a/b"); rootLabel names "/".
std::string generateBreadcrumbs(const std::string& currentPath, bool writable, const std::string& rootLabel);

// Keeps the chat panel (only its markers go) or removes it with its markers; a template whose
// markers are missing or out of order is left as it is.
std::string ApplyChatBlock(std::string page, bool keep);

// Replaces every occurrence of what with by.
void ReplaceAllIn(std::string& s, std::string_view what, std::string_view by);

}  // namespace zorv::web
