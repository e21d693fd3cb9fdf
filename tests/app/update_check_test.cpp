// The update check against a release service on loopback: answers of every kind, the cache with
// an injected clock, the comparison with the running version, and the About tab's link.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <QLabel>

#include "settings_test_util.hpp"
#include "about/about_tab.hpp"
#include "about/update_check.hpp"

namespace zorv::app {
namespace {

// One HTTP/1.1 answer per connection, from a queue that the test fills; counts the requests and
// keeps the last request's head.
class ReleaseServer {
 public:
  // The address is zeroed, so port 0 is bound and the system picks a free one, which getsockname
  // then reads back. The socket is already listening when the constructor returns, so an early
  // client waits in the backlog. The thread starts last, when the descriptor and port are set.
  ReleaseServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set first, so a thread busy with a connection leaves its loop afterwards. The
  // shutdown makes a blocked accept4 fail, which ends serve() and lets the join return.
  ~ReleaseServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Queue the answer before making the request: serve() takes whatever is at the front when a
  // request has been read and does not wait for one.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_.push_back({status, std::move(body)});
  }
  int requests() const { return requests_.load(); }
  // Returns a copy made under the lock, since the server thread replaces the text with each
  // request.
  std::string lastHead() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  // Connections are handled one after another on this thread, so answers go out in the order they
  // were queued.
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      // The head may arrive in several pieces, so reading goes on until the blank line that ends
      // it. A closed or failed connection ends the loop early with what has come so far.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // Used when the queue is empty, so a request the test did not plan for gets an error at once
      // instead of hanging.
      std::pair<int, std::string> a{500, "no answer queued"};
      {
        std::lock_guard lock(mu_);
        head_ = head;
        if (!answers_.empty()) {
          a = answers_.front();
          answers_.pop_front();
        }
      }
      // Counted before the answer is sent, so a client that has its answer finds its own request
      // already in requests().
      ++requests_;
      // The length is taken from the body, so an empty body, as in the 429 case, is announced as
      // 0.
      std::string out = "HTTP/1.1 " + std::to_string(a.first) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(a.second.size()) + "\r\nConnection: close\r\n\r\n" + a.second;
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  // Guards answers_ and head_, which the test and the server thread both use.
  std::mutex mu_;
  std::deque<std::pair<int, std::string>> answers_;
  std::string head_;
  // Declared last, so the members serve() uses are built before the thread can run.
  std::thread thread_;
};

TEST(UpdateCheck, AnswersOfTheReleaseService) {
  ReleaseServer server;
  // An empty error means that the call must succeed and give the tag; otherwise only the error is
  // compared.
  struct Case {
    int status;
    std::string body;
    std::string tag;
    std::string error;
  } cases[] = {
      {200, R"({"tag_name": "v0.2.0", "name": "Zorv 0.2.0", "assets": []})", "v0.2.0", ""},
      {200, R"({"tag_name": "v0.1.0"})", "v0.1.0", ""},
      {200, R"({"tag_name": ""})", "", "release tag is empty"},
      {200, R"({"name": "no tag"})", "", "release tag is empty"},
      {200, R"({"tag_name": )", "", "failed to parse JSON response"},
      {200, R"(["v1"])", "", "failed to parse JSON response"},
      {403, "{}", "", "GitHub API rate limit exceeded (status 403)"},
      {429, "", "", "GitHub API rate limit exceeded (status 429)"},
      {500, "  upstream broke \n", "", "GitHub API returned status 500: upstream broke"},
      {404, R"({"message": "Not Found"})", "", R"(GitHub API returned status 404: {"message": "Not Found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.answer(c.status, c.body);
    // base() has no slash at the end and one is added here. The request line checked after the
    // loop still has a single slash before "repos", so the base may be given either way.
    auto got = fetchLatestRelease(server.base() + "/", "zorv", "zorv");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.tag);
    } else {
      ASSERT_FALSE(got);
      // Only the start is compared, so an error may carry more detail, for instance after "failed
      // to parse JSON response".
      EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error);
    }
  }
  // This is the head of the last case's request, the one answered with 404.
  std::string head = server.lastHead();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /repos/zorv/zorv/releases/latest HTTP/1.1");
  EXPECT_NE(head.find("User-Agent: zorv-update-check/1.0"), std::string::npos);

  // Nothing listens: a transport failure.
  int port = 0;
  {
    // A server is started only to learn a port that was free and is then destroyed, so the
    // connection below is refused.
    ReleaseServer gone;
    // The last colon is the one before the port; the first belongs to "http:".
    port = std::stoi(gone.base().substr(gone.base().rfind(':') + 1));
  }
  auto refused = fetchLatestRelease("http://127.0.0.1:" + std::to_string(port), "zorv", "zorv");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("network request failed: "));
  // A malformed address comes back as an error too, not as an exception.
  EXPECT_FALSE(fetchLatestRelease("not a url", "zorv", "zorv"));
}

TEST(UpdateCheck, CacheServesFreshThenStaleAnswers) {
  ReleaseServer server;
  auto t0 = ReleaseCache::Clock::now();
  // The cache's clock reads this variable by reference, so assigning to it moves the time without
  // any waiting.
  auto now = t0;
  ReleaseCache cache([&](const std::string& o, const std::string& r) { return fetchLatestRelease(server.base(), o, r); },
                     [&] { return now; });
  server.answer(200, R"({"tag_name": "v0.3.0"})");
  EXPECT_EQ(*cache.Latest("zorv", "zorv"), "v0.3.0");
  now = t0 + std::chrono::seconds(60);
  EXPECT_EQ(*cache.Latest("zorv", "zorv"), "v0.3.0");
  // At 60 s the entry is still fresh, so the second call was answered without a request.
  EXPECT_EQ(server.requests(), 1);

  // Rate limited 80 s after expiry: the old tag is served without an error.
  server.answer(429, "");
  // An entry is fresh for 120 s, so 200 s is 80 s past its expiry. The cache asks again, and the
  // failure is covered by the old tag.
  now = t0 + std::chrono::seconds(200);
  auto stale = cache.Latest("zorv", "zorv");
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, "v0.3.0");
  EXPECT_EQ(server.requests(), 2);
  // 330 s after expiry the failure comes through.
  server.answer(429, "");
  // 450 - 120 = 330 s past expiry, counted from the first success: the stale answer at 200 s did
  // not renew the entry. By now the old tag is too old to cover a failure.
  now = t0 + std::chrono::seconds(450);
  auto expired = cache.Latest("zorv", "zorv");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "GitHub API rate limit exceeded (status 429)");
  // Another repository has an entry of its own; a failure without an entry is an error.
  server.answer(500, "down");
  // The tag held for zorv/zorv must not be given out for zorv/other.
  EXPECT_FALSE(cache.Latest("zorv", "other"));
  // A success renews the entry.
  server.answer(200, R"({"tag_name": "v0.4.0"})");
  // The clock has not moved since the 429, yet a new request goes out, so a failure is not
  // remembered.
  EXPECT_EQ(*cache.Latest("zorv", "zorv"), "v0.4.0");
  // The entry was renewed at 450 s and is 110 s old here, within its 120 s.
  now = t0 + std::chrono::seconds(560);
  EXPECT_EQ(*cache.Latest("zorv", "zorv"), "v0.4.0");
  // Three requests for the first repository up to the second 429, one for the other repository and
  // one for the renewal make five; the last call came from the cache.
  EXPECT_EQ(server.requests(), 5);
}

// Parts are compared as numbers, so 1.10.0 is newer than 1.9.9 although "10" sorts before "9" as
// text. The last four cases have a tag or running version that is not a plain v and three numbers,
// and they count as new.
TEST(UpdateCheck, OnlyANewerVersionCounts) {
  struct Case {
    const char* tag;
    const char* running;
    bool fresh;
  } cases[] = {
      {"v1.2.3", "v1.2.3", false}, {"v1.2.2", "v1.2.3", false}, {"v1.3.0", "v1.2.3", true},
      {"v1.10.0", "v1.9.9", true}, {"v2.0.0", "v1.99.99", true}, {"1.2.3", "v1.2.3", true},
      {"v1.2.3-rc1", "v1.2.3", true}, {"v1.2.3", "v", true}, {"nightly", "v1.2.3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewRelease(c.tag, c.running), c.fresh) << c.tag << " vs " << c.running;
}

using UpdateLink = test::SettingsStores;

TEST_F(UpdateLink, NewVersionLinkShowsOnlyWithTheCheckOnAndANewerRelease) {
  ReleaseServer server;
  ReleaseCache cache([&](const std::string& o, const std::string& r) { return fetchLatestRelease(server.base(), o, r); });
  QLabel link;
  link.setVisible(false);
  auto run = [&](const std::string& version) {
    bool done = false;
    // The check runs on a worker thread and gets the label as a QPointer, which turns null if the
    // label is deleted first.
    std::thread worker([&cache, version, guard = QPointer<QLabel>(&link), &done] {
      newVersionCheck(cache, version, guard, [&done] { done = true; });
    });
    // The wait comes before the join because joining would block this thread, which owns the
    // label. The join then makes sure the worker is finished before the locals it refers to go
    // away.
    EXPECT_TRUE(test::waitFor([&] { return done; }));
    worker.join();
  };
  // Stays queued through the first run, which makes no request, and is used by the second.
  server.answer(200, R"({"tag_name": "v9.0.0"})");
  run("0.1.0");  // check-version is off by default: no request
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(link.isHidden());

  (void)prefs().SetBool("check-version", true);
  // The running version is given without the "v" that the tag has, and 9.0.0 must still count as
  // the same as v9.0.0.
  run("9.0.0");  // the same version
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(link.isHidden());
  run("0.1.0");  // cached, and newer than the running one
  // The count is still 1: the tag came from the cache filled by the run before.
  EXPECT_EQ(server.requests(), 1);
  EXPECT_FALSE(link.isHidden());
  EXPECT_TRUE(link.text().contains(QString::fromStdString(newVersionText("v9.0.0"))));
  EXPECT_TRUE(link.text().contains("href=\"https://" + QString(kCodeHost) + "/zorv/zorv/releases/tag/v9.0.0\""));
}

TEST(UpdateCheck, ReleaseServiceIsASetting) {
  // The variable is read on each call, so setting and removing it takes effect at once. Without it
  // the base is the ZORV_RELEASE_API macro, fixed when the program is built.
  setenv("ZORV_RELEASE_API", "http://127.0.0.1:1", 1);
  EXPECT_EQ(releaseAPIBase(), "http://127.0.0.1:1");
  unsetenv("ZORV_RELEASE_API");
  EXPECT_EQ(releaseAPIBase(), ZORV_RELEASE_API);
}

}  // namespace
}  // namespace zorv::app
