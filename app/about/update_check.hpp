// The update check: the tag of the latest release from the release service, cached per
// repository for 120 s (and served up to 300 s past that while the service fails), shown in the
// About tab's new-version link when it is a newer version than the running one.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include <QPointer>

#include "base/context.hpp"
#include "base/error.hpp"

class QLabel;

namespace zorv::app {

#ifndef ZORV_RELEASE_API
#define ZORV_RELEASE_API "https://api.code.zorv.example.org"
#endif
// The release service's base address: ZORV_RELEASE_API in the environment, else the build
// setting; tests point it at a loopback server.
std::string releaseAPIBase();

// One request of GET <base>/repos/<owner>/<repository>/releases/latest, limited to 10 s, ended
// early by ctx; no cache.
Result<std::string> fetchLatestRelease(const std::string& base, const std::string& owner,
                                       const std::string& repository, Ctx ctx = {});

class ReleaseCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Fetch = std::function<Result<std::string>(const std::string& owner, const std::string& repository)>;
  static constexpr auto kLifetime = std::chrono::seconds(120);
  static constexpr auto kStaleGrace = std::chrono::seconds(300);

  explicit ReleaseCache(Fetch fetch, Now now = {}) : fetch_(std::move(fetch)), now_(std::move(now)) {}
  // The cached tag while fresh, else a new fetch; a failed fetch falls back on an entry that
  // expired less than 300 s ago. Any thread.
  Result<std::string> Latest(const std::string& owner, const std::string& repository);

 private:
  struct Entry {
    std::string tagName;
    Clock::time_point expiresAt;
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  Fetch fetch_;
  Now now_;
  std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The process's cache, asking releaseAPIBase() and ending its requests with the application
// context.
ReleaseCache& releaseCache();

// Whether tag names a release to show for the running version v ("v0.1.0"): for two "vX.Y.Z"
// versions, only a newer one; otherwise any tag that differs from v.
bool isNewRelease(const std::string& tag, const std::string& v);
// The text of the new-version link for a tag: "<host>/<account>/<repository>/releases/tag/<tag>".
std::string newVersionText(const std::string& tag);

// The worker's body: with check-version on, asks the cache and hands a new release to the GUI
// thread, which fills in and shows the link. done (tests) runs on the GUI thread at the end.
void newVersionCheck(ReleaseCache& cache, const std::string& version, QPointer<QLabel> link,
                     std::function<void()> done = {});

}  // namespace zorv::app
