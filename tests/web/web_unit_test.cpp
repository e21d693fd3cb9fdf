// Unit tests of the web services' pure parts and of the server's life cycle in-process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>

#include <openssl/x509.h>

#include "web/mime.hpp"
#include "web/path.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"
#include "web/shell_hooks.hpp"
#include "web/tls.hpp"

using namespace zorv;
using namespace zorv::web;

namespace {

// Owns a fresh directory for its lifetime; the destructor deletes the whole tree, so anything
// using the path must be finished by then.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the trailing X's in place, which is why the template sits in a writable
    // string and is passed through data().
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-web-unit-XXXXXX").string();  // TMPDIR
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The web services keep their TLS key under the storage root; each test process gets its own.
class WebEnv : public ::testing::Environment {
 public:
  // GoogleTest calls this once before the first test runs, so the storage root is set before any
  // test can ask for a certificate.
  void SetUp() override {
    ShellHooks h;
    h.storageRoot = dir.path.string();
    SetShellHooks(h);
  }
  TempDir dir;
};
// Registered during static initialization, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of
// the object, so nothing here may delete it.
auto* const env = ::testing::AddGlobalTestEnvironment(new WebEnv);

}  // namespace

// In a rooted path a ".." at the root is dropped: "/a/../../b" cancels "a", ignores the second
// "..", and gives "/b". A relative path has no root to stop at, so "a/../../x" keeps one ".." and
// counts as climbing.
TEST(Path, DetectPathTraversal) {
  struct Case {
    const char* in;
    bool climbs;
    const char* cleaned;
  } cases[] = {
      {"/a/../../b", false, "/b"}, {"/", false, "/"}, {"", false, "."}, {"//a//b/", false, "/a/b"},
      {"/a/./b/.", false, "/a/b"}, {"../x", true, "../x"}, {"a/../../x", true, "../x"}, {"a/b/..", false, "a"},
      {"/..", false, "/"},
  };
  for (auto& c : cases) {
    auto t = DetectPathTraversal(c.in);
    EXPECT_EQ(t.climbs, c.climbs) << c.in;
    EXPECT_EQ(t.cleaned, c.cleaned) << c.in;
  }
}

// Escapes are decoded before the path is cleaned: "/%2e%2e/%2e%2e/etc" becomes "/../../etc" and
// then "/etc". In the other order the encoded dots would survive cleaning. A broken escape or a
// decoded NUL yields no path at all.
TEST(Path, RequestPathDecodesAndConfines) {
  struct Case {
    const char* target;
    std::optional<std::string> path;
  } cases[] = {
      {"/a%20b?x=1", "/a b"}, {"/%2e%2e/%2e%2e/etc", "/etc"}, {"/a%2Fb", "/a/b"}, {"/..%2f..%2fx", "/x"},
      {"http://h:1/x/y/", "/x/y"}, {"/%zz", std::nullopt}, {"/a%00b", std::nullopt}, {"/a%2", std::nullopt},
      {"/frag#ment", "/frag#ment"},
  };
  for (auto& c : cases) EXPECT_EQ(RequestPath(c.target), c.path) << c.target;
}

TEST(Mime, ExtensionTableAndSniffing) {
  EXPECT_EQ(TypeByExtension(".MP4"), "video/mp4");
  EXPECT_EQ(TypeByExtension(".nope"), std::nullopt);
  struct Case {
    // A std::string, not a char pointer, because some samples hold NUL bytes and need an explicit
    // length. The MP4 literal is split before "ftyp" since the "f" would otherwise be read as part
    // of the hex escape.
    std::string data, type;
  } cases[] = {
      {"hello", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<?xml version='1.0'?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n0000", "image/png"},
      {std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24), "video/mp4"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("a\x00b", 3), "application/octet-stream"},
  };
  for (auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.type) << c.data;
}

// The unit is chosen from the exact byte count, before rounding: 1048575 is below 1048576, so it
// stays in KB and prints as "1024.0 KB". Negative sizes fall through to plain bytes.
TEST(Listing, FormatSize) {
  std::pair<int64_t, const char*> cases[] = {{1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
                                             {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {-5, "-5 B"}};
  for (auto& [n, want] : cases) EXPECT_EQ(FormatSize(n), want) << n;
}

TEST(TLS, CacheAndCertificateFields) {
  TLSCache cache;
  ASSERT_TRUE(cache.Prepare({"127.0.0.1", "192.168.1.5"}));
  auto first = cache.Config();
  ASSERT_TRUE(first);
  ASSERT_TRUE(cache.Prepare({"127.0.0.1", "192.168.1.5"}));
  EXPECT_EQ(cache.Config(), first) << "the same list must hit the cache";

  // The same addresses in another order count as a different list and give a new configuration.
  ASSERT_TRUE(cache.Prepare({"192.168.1.5", "127.0.0.1"}));
  auto second = cache.Config();
  EXPECT_NE(second, first);
  auto parse = [](const std::string& der) {
    // d2i_X509 advances the pointer it is given, so it gets a local one.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return std::unique_ptr<X509, decltype(&X509_free)>(d2i_X509(nullptr, &p, long(der.size())), X509_free);
  };
  auto a = parse(first->certDer), b = parse(second->certDer);
  ASSERT_TRUE(a && b);
  // A result of 0 means equal: the serial number does not change with the address list.
  EXPECT_EQ(ASN1_INTEGER_cmp(X509_get_serialNumber(a.get()), X509_get_serialNumber(b.get())), 0);
  char cn[64];
  X509_NAME_get_text_by_NID(X509_get_subject_name(b.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "127.0.0.1");

  // A list the certificate cannot carry: the error is cached, not a configuration.
  auto bad = cache.Prepare({"127.0.0.1", "..."});
  // The failure also displaces the good configuration cached just before, as the empty Config()
  // below shows.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid address format ...");
  EXPECT_FALSE(cache.Config());
  EXPECT_TRUE(cache.LastError());
  // An empty list is refused before the cache is touched.
  EXPECT_EQ(cache.Prepare({}).error().text(), "no addresses provided");
  EXPECT_TRUE(cache.LastError());
  EXPECT_TRUE(cache.Prepare({"::1"}));
}

namespace {

// Binds to port 0 so that the kernel picks a port, then reads the number back. Nothing reserves it
// once the socket is closed.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(Server, LifecycleAndKeepAwake) {
  TempDir dir;
  Caffeinate(0);
  WebDAVServer s;
  std::string root = (dir.path / "send").string();
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  s.SetLocal(true);  // ignored while stopped
  ASSERT_TRUE(s.Start(addr, root, false, {}));
  EXPECT_TRUE(s.IsActive());
  EXPECT_FALSE(s.IsLocal());
  EXPECT_EQ(KeepAwakeCount(), 1);
  // Start created this directory itself, as the test only made its parent; the mode must be
  // exactly 0700.
  EXPECT_EQ(std::filesystem::status(root).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  ASSERT_TRUE(s.Start(addr, root, false, {}));
  EXPECT_EQ(KeepAwakeCount(), 1) << "a start with the same arguments changes nothing";

  std::string other = "127.0.0.1:" + std::to_string(freePort());
  ASSERT_TRUE(s.Start(other, root, false, {}));
  EXPECT_TRUE(s.IsActive());
  EXPECT_EQ(s.Addr(), other);
  EXPECT_EQ(KeepAwakeCount(), 1);

  // SetLocal survives a stop: a send that began before a restart keeps its flag.
  s.SetLocal(true);
  ASSERT_TRUE(s.Stop());
  s.SetLocal(false);
  // While stopped, IsLocal reports false whatever flag is stored. The SetLocal(false) above was
  // ignored, so the stored true shows again after the next start.
  EXPECT_FALSE(s.IsLocal());
  EXPECT_EQ(KeepAwakeCount(), 0);
  ASSERT_TRUE(s.Start(other, root, false, {}));
  EXPECT_TRUE(s.IsLocal());

  // A port already taken: Start still succeeds, the server is inactive and the count goes back.
  WebDAVServer t;
  ASSERT_TRUE(t.Start(other, root, false, {}));
  EXPECT_FALSE(t.IsActive());
  // The 1 belongs to s, which still holds the port; t's failed start adds nothing lasting.
  EXPECT_EQ(KeepAwakeCount(), 1);

  // TLS wished with a host name in the list: plain HTTP, and the wish stays recorded as off.
  ASSERT_TRUE(s.Start(other, root, true, {"localhost"}));
  EXPECT_TRUE(s.IsActive());
  EXPECT_FALSE(s.UsesTLS());
  ASSERT_TRUE(s.Stop());
  ASSERT_TRUE(s.Stop()) << "a stop while stopped is no error";
  // The second stop must not lower the count again, or it would end below zero.
  EXPECT_EQ(KeepAwakeCount(), 0);
}

TEST(Server, ProxyStateCallback) {
  WebDAVServer s;
  std::vector<bool> seen;
  s.SetProxyStateChangeCallback([&](bool v) { seen.push_back(v); });
  s.NotifyProxyState(true);
  EXPECT_TRUE(s.IsRemote());
  s.NotifyProxyState(false);
  EXPECT_FALSE(s.IsRemote());
  // Read without waiting or locking, so the callback has to run before NotifyProxyState returns,
  // once per call and in order.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_FALSE(s.IsTCPForwardingActive());
}
