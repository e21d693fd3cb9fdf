// The folder page as the handler chain serves it, and the chat's message form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "web/chat.hpp"
#include "web/listing_page.hpp"
#include "web/routes.hpp"

using namespace zorv;
using namespace zorv::web;

namespace {

struct ListingDir {
  std::filesystem::path path;
  ListingDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable string of our own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-listing-XXXXXX").string();  // TMPDIR
    // The shared folder is a "send" inside the unique directory, giving it a fixed name. The
    // destructor therefore removes the parent, which takes both away.
    path = std::filesystem::path(::mkdtemp(tmpl.data())) / "send";
    std::filesystem::create_directories(path);
  }
  ~ListingDir() { std::filesystem::remove_all(path.parent_path()); }
  // The temporary stream is closed at the end of the statement, so the file has its full size on
  // disk before a page is asked for.
  void file(const std::string& name, size_t size = 3) { std::ofstream(path / name) << std::string(size, 'x'); }
};

// Calls the handler chain directly, with no socket. The path goes in as given, without
// percent-encoding, and remote stands in for the peer address by which the page decides whether to
// show the chat.
Response getPage(const std::string& root, const std::string& path, const std::string& remote = "127.0.0.1") {
  auto h = CreateLocalHandler(root);
  Request req;
  req.method = "GET";
  req.target = path;
  req.path = path;
  req.remoteAddr = remote;
  return h->Serve(req);
}

// The link texts of the rows, in page order.
std::vector<std::string> rowNames(const std::string& page) {
  std::vector<std::string> out;
  const std::string cell = "<td class=\"name\"><a href=\"";
  size_t at = 0;
  while ((at = page.find(cell, at)) != std::string::npos) {
    // The + 2 steps over the quote and bracket that end the href, so href="/a.txt">a.txt</a>
    // yields a.txt. The text is returned as it stands in the page, still escaped.
    auto text = page.find("\">", at + cell.size()) + 2;
    auto end = page.find("</a>", text);
    out.push_back(page.substr(text, end - text));
    at = end;
  }
  return out;
}

}  // namespace

TEST(ListingPage, OrderRowsAndEmptyFolder) {
  ListingDir d;
  auto empty = getPage(d.path.string(), "/");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_NE(empty.body.find("<tbody id=\"fileRows\"></tbody>"), std::string::npos) << "an empty folder has no rows";

  std::filesystem::create_directory(d.path / "b");
  std::filesystem::create_directory(d.path / "A");
  d.file("a.txt", 1536);
  d.file("B.txt");
  auto r = getPage(d.path.string(), "/");
  // Folders come before files, and each group is in byte order, where capitals precede small
  // letters: B.txt (0x42) stands ahead of a.txt (0x61).
  EXPECT_EQ(rowNames(r.body), (std::vector<std::string>{"A/", "b/", "B.txt", "a.txt"}));
  EXPECT_NE(r.body.find("1.5 KB "), std::string::npos);
  // One row exactly as written: name cell, meta cell with size, time and delete box.
  auto row = r.body.find("<tr>\n\t<td class=\"name\"><a href=\"/a.txt\">a.txt</a></td>\n\t<td class=\"meta\">1.5 KB ");
  // Fatal, because row is where the next search starts. Searching from there keeps the delete box
  // of an earlier row from matching.
  ASSERT_NE(row, std::string::npos);
  EXPECT_NE(r.body.find(" <input type=\"checkbox\" class=\"del-chk\" data-path=\"/a.txt\" onclick=\"onDelChk()\"></td>\n</tr>\n", row),
            std::string::npos);
  EXPECT_NE(r.body.find("const canUpload = true;"), std::string::npos);
  EXPECT_EQ(r.body.find("<!--PH"), std::string::npos) << "every marker is filled";
}

TEST(ListingPage, HostileNamesAreEscapedAndAddressed) {
  ListingDir d;
  struct Case {
    // text is the name escaped for HTML; href is its percent-encoded address, left empty where
    // only the text is checked. Unencoded, "#" would start a fragment, "?" a query and "%" an
    // escape. The script name has no closing tag because a file name cannot hold a slash.
    std::string name, text, href;
  } cases[] = {
      {"<script>alert(1)", "&lt;script&gt;alert(1)", ""},
      {"a&b \"q\" 'x'.txt", "a&amp;b &#34;q&#34; &#39;x&#39;.txt", ""},
      {"#hash?.txt", "#hash?.txt", "/%23hash%3F.txt"},
      {"100% sure.txt", "100% sure.txt", "/100%25%20sure.txt"},
  };
  for (auto& c : cases) d.file(c.name);
  auto r = getPage(d.path.string(), "/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("<script>alert"), std::string::npos) << "no name reaches the page as markup";
  for (auto& c : cases) {
    EXPECT_NE(r.body.find(">" + c.text + "</a>"), std::string::npos) << c.name;
    if (!c.href.empty()) {
      EXPECT_NE(r.body.find("href=\"" + c.href + "\""), std::string::npos) << c.name;
      EXPECT_NE(r.body.find("data-path=\"" + c.href + "\""), std::string::npos) << c.name;
    }
  }
}

TEST(ListingPage, TitleBreadcrumbsAndChatBlock) {
  ListingDir d;
  std::filesystem::create_directories(d.path / "x" / "y & z");
  auto root = getPage(d.path.string(), "/");
  // Without a staging hook the title falls back and the root label is "Root".
  EXPECT_NE(root.body.find("<title>WebDAV</title>"), std::string::npos);
  EXPECT_NE(generateBreadcrumbs("/", false, "send").find(
                "<div class=\"breadcrumbs\"><div class=\"breadcrumbs-path\"><a href=\"/\">send</a><span class=\"separator\">›</span></div></div>"),
            std::string::npos);
  // The flag turns on the upload and delete controls. Each crumb links to the path up to itself,
  // except the last, which is plain text: "x" leads to /x, while "y & z" is only escaped.
  std::string deep = generateBreadcrumbs("/x/y & z", true, "send");
  EXPECT_NE(deep.find("<a href=\"/\">send</a><span class=\"separator\">›</span> <a href=\"/x\">x</a>"
                      "<span class=\"separator\">›</span> <span class=\"current\">y &amp; z</span></div>"),
            std::string::npos)
      << deep;
  EXPECT_NE(deep.find("id=\"uploadBtn\">Upload</span>"), std::string::npos);
  EXPECT_NE(deep.find("id=\"delAllChk\" class=\"del-all-chk\" title=\"Select all\""), std::string::npos);
  EXPECT_EQ(generateBreadcrumbs("/x", false, "send").find("upload-controls"), std::string::npos);

  auto local = getPage(d.path.string(), "/x");
  // Same folder and handler settings as the line above, so the peer address alone accounts for the
  // missing chat.
  auto remote = getPage(d.path.string(), "/x", "203.0.113.5");
  EXPECT_NE(local.body.find("id=\"chatMessages\""), std::string::npos);
  EXPECT_NE(local.body.find("/api/chat/ws"), std::string::npos);
  EXPECT_EQ(remote.body.find("id=\"chatMessages\""), std::string::npos) << "no chat panel for another machine";
  EXPECT_EQ(remote.body.find("/api/chat/ws"), std::string::npos) << "nor its script";
  EXPECT_NE(remote.body.find("class=\"directory-listing\""), std::string::npos);
}

TEST(ListingPage, ChatBlockMarkers) {
  struct Case {
    std::string page;
    bool keep;
    std::string want;
  } cases[] = {
      {"a<!--PH:CHAT_START-->chat<!--PH:CHAT_END-->b", true, "achatb"},
      {"a<!--PH:CHAT_START-->chat<!--PH:CHAT_END-->b", false, "ab"},
      {"a<!--PH:CHAT_END-->chat<!--PH:CHAT_START-->b", false, "a<!--PH:CHAT_END-->chat<!--PH:CHAT_START-->b"},
      {"a<!--PH:CHAT_START-->chat", false, "a<!--PH:CHAT_START-->chat"},
      {"plain", false, "plain"},
  };
  for (auto& c : cases) EXPECT_EQ(ApplyChatBlock(c.page, c.keep), c.want) << c.page;
}

TEST(ListingPage, FormatSizeTable) {
  // The unit is picked before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
  // and 1023.999 rounds to 1024.0. Negative sizes stay in bytes, and 2^60 is 1024 to the sixth
  // power, one EB.
  std::pair<int64_t, std::string> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},  {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {-5, "-5 B"},      {int64_t(1) << 60, "1.0 EB"},
  };
  for (auto& [size, want] : cases) EXPECT_EQ(FormatSize(size), want) << size;
}

TEST(ChatMessage, KeyOrderAndTimestamp) {
  const char* old = std::getenv("TZ");
  // A copy, because the setenv calls below may invalidate the pointer from getenv. Afterwards old
  // is used only to tell a TZ that was unset from one that was empty.
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    int64_t ns;
    std::string want;
  } cases[] = {
      {"UTC", 1700000000123456700, "2023-11-14T22:13:20.1234567Z"},
      {"UTC", 1700000000000000000, "2023-11-14T22:13:20Z"},
      {"Asia/Kolkata", 1700000000500000000, "2023-11-15T03:43:20.5+05:30"},
      {"America/New_York", 1700000000000000001, "2023-11-14T17:13:20.000000001-05:00"},
  };
  for (auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library take up the new TZ; setenv alone need not affect later conversions to
    // local time.
    tzset();
    EXPECT_EQ(ChatTimestamp(c.ns), c.want) << c.tz;
  }
  setenv("TZ", "UTC", 1);
  tzset();
  Message m{"1700000000000000000", "hi \"there\" <b>", "local", 1700000000000000000};
  // Compared as raw text because parsing would hide the order of the keys. It also fixes that
  // quotes are escaped while < and > are not.
  EXPECT_EQ(m.ToJSON(), R"({"id":"1700000000000000000","text":"hi \"there\" <b>","sender":"local","timestamp":"2023-11-14T22:13:20Z"})");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  ChatStorage s;
  auto before = s.count();
  auto added = s.addMessage("x", "Anonymous");
  EXPECT_EQ(s.count(), before + 1);
  // The id is the nanosecond timestamp in decimal, so id and time of a message always agree.
  EXPECT_EQ(added.ID, std::to_string(added.TimestampNs));
  auto j = nlohmann::json::parse(added.ToJSON());
  EXPECT_EQ(j["text"], "x");
  EXPECT_EQ(s.getMessages().back().ID, added.ID);
}

TEST(LocalRequest, TheOneRuleOfChatCallsAndTheChatBlock) {
  struct Case {
    std::string remote;
    bool forwarded, local;
  } cases[] = {
      {"127.0.0.1", false, true},
      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true},  // an IPv4 peer of a listener on [::]
      {"127.0.0.2", false, false},  // loopback, but not this machine's address
      {"::ffff:127.0.0.2", false, false},
      {"169.254.1.1", false, false},
      {"192.0.2.7", false, false},
      {"192.0.2.7", true, true},  // came in through forwarding
      {"not an address", false, false},
      {"", false, false},
  };
  for (auto& c : cases) {
    Request req;
    req.remoteAddr = c.remote;
    req.forwarded = c.forwarded;
    EXPECT_EQ(isLocalRequest(req), c.local) << c.remote << (c.forwarded ? " forwarded" : "");
  }
}
