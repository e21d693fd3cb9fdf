/*
 * Finds out whether a newer release exists and shows it in a label. newVersionCheck runs on a
 * worker and asks the cache, which answers from memory or calls its fetch function; the process's
 * cache uses fetchLatestRelease for that. The resulting tag is compared with the running version,
 * and only a new one is passed to the GUI thread, where the label is touched. Errors travel back
 * as Result values and end in a debug line, so a failed check leaves the label as it was.
 */
#include "about/update_check.hpp"

#include <array>
#include <charconv>
#include <mutex>
#include <optional>

#include <QLabel>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "about/about_tab.hpp"
#include "core/app_state.hpp"
#include "core/app.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "web/dav_http.hpp"
#include "prefs/prefs.hpp"

namespace zorv::app {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr const char* kUserAgent = "zorv-update-check/1.0";
constexpr size_t kMaxAnswer = 1u << 20;  // a release record is a few KiB

// "vX.Y.Z" with decimal parts (a suffix such as "-rc1" makes it no version).
std::optional<std::array<unsigned long, 3>> parseVersion(const std::string& v) {
  if (!v.starts_with('v')) return std::nullopt;
  std::array<unsigned long, 3> out{};
  const char* p = v.data() + 1;
  const char* end = v.data() + v.size();
  for (size_t i = 0; i < 3; ++i) {
    // from_chars takes no sign or leading space for an unsigned type and reports overflow, so
    // "v1.-2.3" and an oversized part are both no version.
    auto [next, ec] = std::from_chars(p, end, out[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  // Anything left after the third number, such as a fourth part, makes it no version.
  if (p != end) return std::nullopt;
  return out;
}

}  // namespace

std::string releaseAPIBase() {
  std::string env = envValue("ZORV_RELEASE_API");
  // A variable that is set but empty counts as unset.
  return env.empty() ? std::string(ZORV_RELEASE_API) : env;
}

Result<std::string> fetchLatestRelease(const std::string& base, const std::string& owner,
                                       const std::string& repository, Ctx ctx) {
  std::string trimmedBase = base;
  while (trimmedBase.ends_with('/')) trimmedBase.pop_back();
  auto url = web::ParseDavURL(fmt::format("{}/repos/{}/{}/releases/latest", trimmedBase, owner, repository));
  if (!url) return FailWrap(url.error(), "failed to create request");
  web::DavRequest req;
  req.method = "GET";
  req.url = *url;
  req.headers = {{"User-Agent", kUserAgent}, {"Accept", "application/json"}};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  req.ctx = std::move(ctx);
  req.maxAnswer = kMaxAnswer;
  req.verifyPeer = true;
  auto answer = web::DavDo(req);
  if (!answer) return FailWrap(answer.error(), "network request failed");
  if (answer->status == 200) {
    // The false argument turns off exceptions: bad JSON comes back as a discarded value, tested
    // next.
    nlohmann::json j = nlohmann::json::parse(answer->body, nullptr, false);
    if (j.is_discarded()) return Fail("failed to parse JSON response: invalid JSON");
    std::string tag;
    if (j.is_object()) {
      auto it = j.find("tag_name");
      if (it != j.end() && it->is_string()) tag = it->get<std::string>();
    } else {
      return Fail("failed to parse JSON response: not an object");
    }
    // Also reached when tag_name is missing or not a string, since tag then stays empty.
    if (tag.empty()) return Fail("release tag is empty");
    return tag;
  }
  if (answer->status == 403 || answer->status == 429)
    return Failf("GitHub API rate limit exceeded (status {})", answer->status);
  return Failf("GitHub API returned status {}: {}", answer->status, TrimSpace(answer->body));
}

Result<std::string> ReleaseCache::Latest(const std::string& owner, const std::string& repository) {
  std::string key = owner + "/" + repository;
  std::optional<Entry> cached;
  {
    // The entry is copied out so that no lock is held during the fetch, which can take seconds.
    // Two threads that both find it expired may both fetch, and the later store wins.
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) cached = it->second;
  }
  if (cached && now() < cached->expiresAt) return cached->tagName;
  auto fetched = fetch_(owner, repository);
  if (fetched) {
    std::unique_lock lock(mu_);
    // The clock is read again after the fetch, so the lifetime counts from the arrival of the
    // answer.
    entries_[key] = Entry{*fetched, now() + kLifetime};
    return fetched;
  }
  // A tag stored at second 0 is fresh until 120 and can stand in for failed fetches until 420.
  // Failures are not stored, so each call in that time tries the service again first.
  if (cached && now() < cached->expiresAt + kStaleGrace) return cached->tagName;
  return fetched;
}

namespace {

// The process's cache, kept by the App.
struct LatestReleases {
  ReleaseCache cache{[](const std::string& owner, const std::string& repository) {
    return fetchLatestRelease(releaseAPIBase(), owner, repository, appCtx());
  }};
};

}  // namespace

ReleaseCache& releaseCache() { return zorvApp().part<LatestReleases>().cache; }

bool isNewRelease(const std::string& tag, const std::string& v) {
  auto t = parseVersion(tag);
  auto r = parseVersion(v);
  // Arrays compare number by number from the left, so v0.10.0 is newer than v0.9.0, which a string
  // comparison would get wrong.
  if (t && r) return *t > *r;
  return tag != v;
}

std::string newVersionText(const std::string& tag) {
  return fmt::format("{}/{}/{}/releases/tag/{}", kCodeHost, kMakerAccount, kProductRepo, tag);
}

void newVersionCheck(ReleaseCache& cache, const std::string& version, QPointer<QLabel> link,
                     std::function<void()> done) {
  // Holds done by reference and moves it away, so each path may use it once: the early returns
  // through finish, the last path through its own capture.
  auto finish = [&done] {
    if (done) runOnMain(std::move(done));
  };
  if (!prefs().get(pref::checkVersion)) {
    LOG_DEBUG("skip version check: check-version disabled");
    finish();
    return;
  }
  auto tag = cache.Latest(kMakerAccount, kProductRepo);
  std::string v = "v" + version;
  LOG_DEBUG("{} {} {}", v, tag ? *tag : "", tag ? "<nil>" : tag.error().text());
  if (!tag || !isNewRelease(*tag, v)) {
    finish();
    return;
  }
  // The tag comes from the network: shown as plain text, and escaped in the address.
  std::string text = newVersionText(*tag);
  QString target = QString("https://%1/%2/%3/releases/tag/%4")
                       .arg(kCodeHost, kMakerAccount, kProductRepo,
                            QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(*tag))));
  // The QPointer is tested inside the GUI thread's call, where widgets are destroyed, so the label
  // can't vanish between the test and its use.
  runOnMain([link, text, target, done = std::move(done)] {
    if (link) {
      // One arg call with both values is needed: a tag "v1/2" gives "v1%2F2" in the address, and a
      // second, chained arg would replace that "%2".
      link->setText(QString("<a href=\"%1\">%2</a>")
                        .arg(target.toHtmlEscaped(), QString::fromStdString(text).toHtmlEscaped()));
      link->setToolTip(target);
      link->setVisible(true);
      if (QWidget* tab = link->window()) tab->update();
    }
    if (done) done();
  });
}

}  // namespace zorv::app
