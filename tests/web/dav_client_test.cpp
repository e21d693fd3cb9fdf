// Reading multistatus answers as different servers write them, and the URLs uploads aim at.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/context.hpp"
#include "../unit/utils/files_fixture.hpp"
#include "web/dav_client.hpp"
#include "web/dav_http.hpp"
#include "web/server.hpp"
#include "web/dav_upload.hpp"

namespace zorv::web {
namespace {

// Wraps the properties in a propstat with status 200. The arguments are inserted as raw XML
// without escaping, so callers pass markup for props and an already escaped href.
std::string response(std::string_view href, std::string_view props, std::string_view extra = "") {
  return fmt::format("<D:response><D:href>{}</D:href><D:propstat><D:prop>{}</D:prop>"
                     "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>{}</D:response>",
                     href, props, extra);
}

// Declares the D prefix once on the root element; the fragments from response rely on it and are
// not well-formed XML with namespaces on their own.
std::string multistatus(const std::vector<std::string>& responses) {
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">";
  for (auto& r : responses) s += r;
  return s + "</D:multistatus>";
}

// The collection element is what marks an entry as a folder.
const std::string kDir = "<D:resourcetype><D:collection/></D:resourcetype>";

// The requested path matters because a listing also contains the folder itself, and that entry
// must be left out of the result.
struct ListingCase {
  std::string label, xml, requested;
  std::vector<std::string> want;  // "d|f name size path"
};

// Names come out unescaped while paths stay as the server wrote them: my%20file.txt gives the name
// "my file.txt" and keeps %20 in its path. The requested folder is recognised with or without its
// trailing slash, as an absolute href, and wherever it stands in the answer.
TEST(ParseMultistatus, ReadsEveryServersOrder) {
  // A block of properties the server does not have. Its empty length must not replace the real
  // one, so the Apache case puts it after the 200 block for the folder and before it for the file.
  const std::string notFound =
      "<D:propstat><D:prop><D:getcontentlength/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
  std::vector<ListingCase> cases = {
      {"own server order", multistatus({response("/", kDir + "<D:displayname></D:displayname>"),
                                        response("/a.txt", "<D:resourcetype/><D:getcontentlength>12</D:getcontentlength>"
                                                           "<D:displayname>a.txt</D:displayname>"),
                                        response("/sub/", kDir)}),
       "/",
       {"f a.txt 12 /a.txt", "d sub 0 /sub/"}},
      {"empty displayname, escaped space", multistatus({response("/docs/", kDir),
                                                        response("/docs/my%20file.txt",
                                                                 "<D:displayname/><D:getcontentlength>3</D:getcontentlength>")}),
       "/docs",
       {"f my file.txt 3 /docs/my%20file.txt"}},
      {"folder's own entry not first", multistatus({response("/docs/z.bin", "<D:getcontentlength>1</D:getcontentlength>"),
                                                    response("/docs/", kDir)}),
       "/docs/",
       {"f z.bin 1 /docs/z.bin"}},
      {"apache: absolute hrefs, lp1 namespace, 404 propstat after the 200 one",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" xmlns:ns0=\"DAV:\">"
       "<D:response xmlns:lp1=\"DAV:\"><D:href>http://h/dav/</D:href><D:propstat><D:prop>"
       "<lp1:resourcetype><D:collection/></lp1:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
       "</D:propstat>" + notFound + "</D:response>"
       "<D:response xmlns:lp1=\"DAV:\"><D:href>http://h/dav/x%23y</D:href>" + notFound +
       "<D:propstat><D:prop><lp1:resourcetype/><lp1:getcontentlength>5</lp1:getcontentlength>"
       "<lp1:getlastmodified>Wed, 16 Dec 2026 04:00:00 GMT</lp1:getlastmodified></D:prop>"
       "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>",
       "/dav/",
       {"f x#y 5 http://h/dav/x%23y"}},
      {"responses without href or propstat are skipped",
       multistatus({response("/", kDir), "<D:response><D:href>/lost</D:href></D:response>",
                    "<D:response><D:propstat><D:prop/></D:propstat></D:response>"}),
       "/",
       {}},
  };
  for (auto& c : cases) {
    auto nodes = ParseMultistatus(c.xml, c.requested);
    ASSERT_TRUE(nodes) << c.label << ": " << nodes.error().text();
    std::vector<std::string> got;
    // Flattens each node into one line, so a failure prints the whole listing in readable form.
    for (auto& n : *nodes) got.push_back(fmt::format("{} {} {} {}", n.IsDir ? "d" : "f", n.Name, n.Size, n.Path));
    EXPECT_EQ(got, c.want) << c.label;
  }
  // Well-formed XML with another root is an error, not an empty folder, and so is XML that breaks
  // off.
  auto bad = ParseMultistatus("<html>no</html>", "/");
  EXPECT_FALSE(bad);
  EXPECT_FALSE(ParseMultistatus("<D:multistatus", "/"));
}

TEST(ParseMultistatus, ReadsTheModificationTime) {
  auto t = ParseHTTPDate("Wed, 16 Dec 2026 04:00:00 GMT");
  ASSERT_TRUE(t);
  // The date lies 20803 days after the epoch, and 20803 * 86400 + 4 * 3600 = 1797393600. Comparing
  // seconds since the epoch keeps the machine's time zone out of the result.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1797393600);
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  EXPECT_FALSE(ParseHTTPDate(""));
}

// The name is a single segment, so its slashes become %2F and cannot add folders. The folder part
// is tidied instead: double slashes merge, "a/.." cancels out, and the query, fragment and user
// information are dropped. A letter outside ASCII is escaped byte by byte in UTF-8, so é gives
// %C3%A9.
TEST(DavTargetURL, EscapesOneSegmentAndCleansThePath) {
  struct Case {
    std::string folder, name, want;
  } cases[] = {
      {"http://127.0.0.1:8080/", "a b#c.txt", "http://127.0.0.1:8080/a%20b%23c.txt"},
      {"http://127.0.0.1:8080", "x", "http://127.0.0.1:8080/x"},
      {"https://[::1]:8443/dir//sub/?q=1#f", "D/S/F", "https://[::1]:8443/dir/sub/D%2FS%2FF"},
      {"http://h/a/../b/", "é:@", "http://h/b/%C3%A9%3A%40"},
      {"http://user:pw@h:81/", "it's(1)+=;$,!*&", "http://h:81/it's(1)+=;$,!*&"},
  };
  for (auto& c : cases) {
    auto folder = ParseDavURL(c.folder);
    ASSERT_TRUE(folder) << c.folder;
    // The name is escaped before it is joined, because DavTargetURL takes the segment in its
    // escaped form.
    EXPECT_EQ(DavTargetURL(*folder, EscapeDavSegment(c.name)).String(), c.want) << c.folder << " + " << c.name;
  }
  EXPECT_FALSE(ParseDavURL("ftp://h/"));
  EXPECT_FALSE(ParseDavURL("no scheme"));
}

TEST(WebDAVURI, NamesParentsAndExtensions) {
  // Dereferences the parse result unchecked, so it is only for literals known to be valid.
  auto uri = [](std::string s) { return WebDAVURI{*ParseDavURL(s)}; };
  EXPECT_EQ(uri("http://h/").Name(), "/");
  EXPECT_EQ(uri("http://h/a/b.tar.gz").Name(), "b.tar.gz");
  // Only the part after the last dot counts: "b.tar.gz" gives "gz".
  EXPECT_EQ(uri("http://h/a/b.tar.gz").Extension(), "gz");
  EXPECT_EQ(uri("http://h/a/noext").Extension(), "");
  EXPECT_EQ(uri("http://h/a/b").Parent()->Path(), "/a");
  EXPECT_EQ(uri("http://h/a").Parent()->Path(), "/");
  // The root has no parent, which is where a walk upwards ends.
  EXPECT_FALSE(uri("http://h/").Parent());
  EXPECT_EQ(uri("http://h:8080/x").Authority(), "h:8080");
  EXPECT_EQ(uri("http://h/x").MimeType(), "application/octet-stream");
}

// Nothing is expected to listen on port 1 of the loopback address, so the connection fails, and
// the two-second timeout bounds the wait. The two calls report the failure in different words,
// which callers can tell apart.
TEST(WebDAVClient, UnreachableServerIsAnError) {
  WebDAVClient c(std::chrono::seconds(2));
  auto url = *ParseDavURL("http://127.0.0.1:1/");
  auto l = c.ListChildren(url);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().contains("failed to execute request")) << l.error().text();
  auto k = c.CheckConnection(url);
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().contains("failed to connect to server")) << k.error().text();
}

// The peer's self-signed server is accepted by default; a request that asks for verification (the
// update check) refuses it instead of trusting whoever answers.
TEST(WebDAVClient, VerifyingRequestRefusesASelfSignedServer) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-dav-verify-XXXXXX").string();  // TMPDIR
  // mkdtemp writes the chosen name over the X characters in place, which is why it is given the
  // string's own writable buffer.
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir / "send");
  {
    WebDAVServer server;
    // Port 0 lets the system pick a free port, so the real address must be read from BoundAddress
    // after Start. The flag true makes the server speak TLS.
    ASSERT_TRUE(server.Start("127.0.0.1:0", (dir / "send").string(), true, {"127.0.0.1"}));
    DavRequest req;
    req.method = "GET";
    req.url = *ParseDavURL("https://" + server.BoundAddress() + "/");
    req.timeout = std::chrono::seconds(10);
    // This request shows that the server is up and answers. The next one differs only in
    // verifyPeer, so its failure can come only from the check of the certificate.
    auto trusting = DavDo(req);
    ASSERT_TRUE(trusting) << trusting.error().text();
    EXPECT_EQ(trusting->status, 200);
    req.verifyPeer = true;
    auto verifying = DavDo(req);
    ASSERT_FALSE(verifying);
    EXPECT_TRUE(verifying.error().contains("tls handshake")) << verifying.error().text();
    (void)server.Stop();
  }
  std::filesystem::remove_all(dir);
}

// A cancel can land just as a request ends, after its stream is gone but while its loop still
// runs; it must find nothing to cancel rather than the freed stream (the sanitizer tree reports a
// use after free otherwise). Cancels are spread over a whole request's time so that some land in
// that gap.
TEST(WebDAVClient, CancelsAroundTheEndOfARequestTouchNothingFreed) {
  testfiles::TempDir dir;  // removed however the test ends
  std::filesystem::create_directories(dir / "send");
  {
    WebDAVServer server;
    ASSERT_TRUE(server.Start("127.0.0.1:0", dir / "send", false, {"127.0.0.1"}));
    DavRequest req;
    req.method = "GET";
    req.url = *ParseDavURL("http://" + server.BoundAddress() + "/");
    req.timeout = std::chrono::seconds(10);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(DavDo(req));
    // Measures one undisturbed request as the scale for the delays. The floor of 50 microseconds
    // keeps them from shrinking to almost nothing when the request is very quick.
    auto span = std::max<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0,
                                                   std::chrono::microseconds(50));
    int answered = 0;
    for (int i = 0; i < 300; ++i) {
      // A cancelled context stays cancelled, so each round needs a new one.
      req.ctx = Context::WithCancel(Context::Background());
      // The remainder runs from 0 to 29, so each delay is tried ten times in 300 rounds. With a
      // request time of 2 ms the steps are 0.1 ms and the longest delay is 2.9 ms, well after a
      // normal end.
      auto delay = span * (i % 30) / 20;  // 0 to 1.5 times one request's time
      // The thread captures its own copy of the context pointer and does not touch req, which
      // DavDo is using at the same time.
      std::thread canceller([ctx = req.ctx, delay] {
        std::this_thread::sleep_for(delay);
        ctx->Cancel();
      });
      auto got = DavDo(req);
      // Joined before the result is examined, so no cancel reaches into the next round and the
      // thread object is never destroyed while still joinable.
      canceller.join();
      // Either outcome is right, depending on which side was faster, but an answer must be
      // complete and an error must come from the cancel.
      if (got) {
        ++answered;
        EXPECT_EQ(got->status, 200);
      } else {
        EXPECT_TRUE(got.error().contains("canceled") || got.error().contains("abandoned") ||
                    got.error().contains("Operation canceled"))
            << got.error().text();
      }
    }
    // Only recorded in the test report, not checked, because the share of answered requests
    // depends on the machine's timing.
    RecordProperty("answered", answered);
    (void)server.Stop();
  }
}

}  // namespace
}  // namespace zorv::web
