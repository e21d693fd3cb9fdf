/*
 * Keeps the table of live locks, decides which paths a lock reaches, and turns an If header into
 * lists of conditions. Each public LockSystem method takes the mutex and drops timed-out locks
 * before it looks at the table, so no timer is needed. Callers get copies: a lock may have ended
 * by the time its copy is used. The path tests and the parser touch no shared state.
 */
#include "web/webdav/locks.hpp"

#include <algorithm>

#include "web/path.hpp"

namespace zorv::web::dav {

// True for the ancestor itself too. The slash test keeps "/ab" out of "/a" while "/a/b" is in; "/"
// needs its own case because its slash is already part of the prefix.
bool IsWithin(const std::string& path, const std::string& ancestor) {
  if (ancestor == "/") return true;
  return path == ancestor || (path.size() > ancestor.size() && path.starts_with(ancestor) && path[ancestor.size()] == '/');
}

bool Covers(const Lock& l, const std::string& path) {
  return l.root == path || (l.infinite && IsWithin(path, l.root));
}

// The caller must hold mu_. A timeout of 0 never runs out.
void LockSystem::expire() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(locks_, [&](const Lock& l) { return l.timeout.count() != 0 && l.expires <= now; });
}

std::vector<Lock> LockSystem::Covering(const std::string& path) {
  std::lock_guard g(mu_);
  expire();
  std::vector<Lock> out;
  for (auto& l : locks_) {
    if (Covers(l, path)) out.push_back(l);
  }
  return out;
}

std::vector<Lock> LockSystem::Touching(const std::string& path) {
  std::lock_guard g(mu_);
  expire();
  std::vector<Lock> out;
  for (auto& l : locks_) {
    // The second test adds locks rooted below path: for "/a" that includes a lock on "/a/b", which
    // Covers alone would miss.
    if (Covers(l, path) || IsWithin(l.root, path)) out.push_back(l);
  }
  return out;
}

std::optional<Lock> LockSystem::Create(Lock want, bool* full) {
  std::lock_guard g(mu_);
  expire();
  // Tested before conflicts, so a full table is reported as full even when the name is also
  // locked.
  bool over = locks_.size() >= kMaxLocks ||
              size_t(std::count_if(locks_.begin(), locks_.end(), [&](const Lock& l) { return l.client == want.client; })) >=
                  kMaxLocksPerClient;
  if (full) *full = over;
  if (over) return std::nullopt;
  for (auto& l : locks_) {
    // Overlap runs both ways: an old lock reaches the new root, or a new infinite lock on "/a"
    // reaches an old one on "/a/b". Only two shared locks may overlap.
    bool overlap = Covers(l, want.root) || (want.infinite ? IsWithin(l.root, want.root) : false);
    if (overlap && (l.exclusive || want.exclusive)) return std::nullopt;
  }
  want.expires = std::chrono::steady_clock::now() + want.timeout;
  locks_.push_back(want);
  return want;
}

std::optional<Lock> LockSystem::Refresh(const std::string& token, std::chrono::seconds timeout) {
  std::lock_guard g(mu_);
  expire();
  for (auto& l : locks_) {
    if (l.token == token) {
      l.timeout = timeout;
      // The time counts from now and replaces what was left.
      l.expires = std::chrono::steady_clock::now() + timeout;
      return l;
    }
  }
  return std::nullopt;
}

bool LockSystem::Remove(const std::string& token) {
  std::lock_guard g(mu_);
  expire();
  return std::erase_if(locks_, [&](const Lock& l) { return l.token == token; }) > 0;
}

std::optional<Lock> LockSystem::Find(const std::string& token) {
  std::lock_guard g(mu_);
  expire();
  for (auto& l : locks_) {
    if (l.token == token) return l;
  }
  return std::nullopt;
}

Result<std::vector<IfList>> ParseIf(std::string_view h) {
  std::vector<IfList> out;
  std::string resource;
  size_t i = 0;
  auto skip = [&] {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
  };
  while (true) {
    skip();
    if (i >= h.size()) break;
    if (h[i] == '<') {  // a resource tag for the lists that follow
      auto e = h.find('>', i);
      if (e == std::string_view::npos) return Fail("bad If header");
      std::string_view url = h.substr(i + 1, e - i - 1);
      auto p = RequestPath(url);
      if (!p) return Fail("bad If header");
      // The tag stays in force for the lists after it: "</a> (<t1>) (<t2>)" gives two lists, both
      // for "/a".
      resource = *p;
      i = e + 1;
      continue;
    }
    if (h[i] != '(') return Fail("bad If header");
    ++i;
    IfList list{resource, {}};
    while (true) {
      skip();
      if (i >= h.size()) return Fail("bad If header");
      if (h[i] == ')') {
        ++i;
        break;
      }
      Condition c;
      if (h.substr(i, 3) == "Not") {
        c.negate = true;
        i += 3;
        skip();
      }
      if (i >= h.size()) return Fail("bad If header");
      if (h[i] == '<') {
        auto e = h.find('>', i);
        if (e == std::string_view::npos) return Fail("bad If header");
        c.value = std::string(h.substr(i + 1, e - i - 1));
        i = e + 1;
      } else if (h[i] == '[') {
        auto e = h.find(']', i);
        if (e == std::string_view::npos) return Fail("bad If header");
        c.isEtag = true;
        c.value = std::string(h.substr(i + 1, e - i - 1));
        i = e + 1;
      } else {
        return Fail("bad If header");
      }
      list.conditions.push_back(std::move(c));
    }
    // An empty list would have no condition to fail, and EvalIf would take it as holding.
    if (list.conditions.empty()) return Fail("bad If header");
    out.push_back(std::move(list));
  }
  if (out.empty()) return Fail("bad If header");
  return out;
}

}  // namespace zorv::web::dav
