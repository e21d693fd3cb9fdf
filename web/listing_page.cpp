/*
 * Supplies the parts of a folder page: the HTML template, the breadcrumb bar and the edits made to
 * the template's text. The template is chosen afresh on each call, so a replacement file takes
 * effect without a restart. The other functions work on strings alone and share no state; the chat
 * block edit uses the replace helper when only its markers have to go.
 */
#include "web/listing_page.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "web/path.hpp"

namespace zorv::web {

// The page in web/pages/directory.html, embedded by the build.
extern const unsigned char kDirectoryPageData[];
extern const size_t kDirectoryPageSize;

namespace {

std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Strictly newer, down to the nanosecond: equal times keep the built-in page.
bool newerThan(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

}  // namespace

void ReplaceAllIn(std::string& s, std::string_view what, std::string_view by) {
  // An empty pattern matches without moving the search on, so the loop below would not end.
  if (what.empty()) return;
  std::string out;
  size_t from = 0;
  // One pass over the old text; what was put in is not searched again, so "a" to "aa" turns "aba"
  // into "aabaa".
  for (size_t at; (at = s.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(s, from, at - from);
    out.append(by);
  }
  // A match moves from past zero, so zero here means there was none and s stays untouched.
  if (from == 0) return;
  out.append(s, from);
  s = std::move(out);
}

std::string getDirectoryHTML() {
  std::string builtIn(reinterpret_cast<const char*>(kDirectoryPageData), kDirectoryPageSize);
  std::string exe = executablePath();
  if (exe.empty()) return builtIn;
  // The +1 keeps the slash: "/opt/x/zorv" gives "/opt/x/directory.html".
  std::string file = exe.substr(0, exe.rfind('/') + 1) + "directory.html";
  struct stat exeSt {}, fileSt {};
  if (::stat(exe.c_str(), &exeSt) != 0 || ::stat(file.c_str(), &fileSt) != 0) return builtIn;
  if (!S_ISREG(fileSt.st_mode) || !newerThan(fileSt, exeSt)) return builtIn;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in.good() && !in.eof()) return builtIn;
  return content.str();
}

std::string generateBreadcrumbs(const std::string& currentPath, bool writable, const std::string& rootLabel) {
  std::string out = "<div class=\"breadcrumbs\"><div class=\"breadcrumbs-path\"><a href=\"/\">" + HtmlEscape(rootLabel) + "</a>";
  const std::string sep = "<span class=\"separator\">›</span>";
  if (currentPath == "/") {
    out += sep;
  } else {
    std::string_view rest = currentPath;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string link;
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string elem(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      // Grows by one folder per pass: for "/a/b" the first pass links "/a", and the last element,
      // "b", becomes plain text as the current folder.
      link += "/" + elem;
      if (!rest.empty()) {
        out += sep + " <a href=\"" + HtmlEscape(PercentEncodePath(link)) + "\">" + HtmlEscape(ShownText(elem)) + "</a>";
      } else {
        out += sep + " <span class=\"current\">" + HtmlEscape(elem) + "</span>";
      }
    }
  }
  out += "</div>";
  if (writable) {
    out += "<span class=\"upload-controls\"><span class=\"upload-status\" id=\"uploadStatus\" style=\"display:none\">"
           "</span><span class=\"upload-btn\" id=\"uploadBtn\">Upload</span><input type=\"checkbox\" id=\"delAllChk\" "
           "class=\"del-all-chk\" title=\"Select all\"></span>";
  }
  return out + "</div>";
}

std::string ApplyChatBlock(std::string page, bool keep) {
  constexpr std::string_view kStart = "<!--PH:CHAT_START-->", kEnd = "<!--PH:CHAT_END-->";
  if (keep) {
    ReplaceAllIn(page, kStart, "");
    ReplaceAllIn(page, kEnd, "");
    return page;
  }
  auto s = page.find(kStart);
  auto e = page.find(kEnd);
  if (s == std::string::npos || e == std::string::npos || e < s) return page;
  // Counts from the start marker through the end marker: with s 10, e 50 and an 18-character end
  // marker, 58 characters go.
  page.erase(s, e + kEnd.size() - s);
  return page;
}

}  // namespace zorv::web
