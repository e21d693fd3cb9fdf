// WebDAV locks kept in memory for one handler chain, and the If header that submits their tokens.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zorv::web::dav {

struct Lock {
  std::string token;  // "opaquelocktoken:<uuid>"
  std::string root;  // cleaned path the lock was taken on
  bool infinite = false;  // Depth infinity: covers everything below root
  bool exclusive = true;
  std::string ownerXml;  // the <owner> element as the client sent it
  std::chrono::seconds timeout{0};  // 0: infinite
  std::string client;  // address of the client that took it
  std::chrono::steady_clock::time_point expires;
};

class LockSystem {
 public:
  // Locks whose scope takes in path (on it, or on an ancestor with depth infinity).
  std::vector<Lock> Covering(const std::string& path);
  // Locks on path or anywhere below it, and those covering it.
  std::vector<Lock> Touching(const std::string& path);
  // At most this many live locks at once: every lock (and its owner) is held until it ends.
  static constexpr size_t kMaxLocks = 1000;
  // And at most this many for one client address, so one client cannot take them all; a client
  // that edits files holds a few.
  static constexpr size_t kMaxLocksPerClient = 100;
  // A new lock, or nullopt when an existing lock conflicts or kMaxLocks are held, or
  // kMaxLocksPerClient by the same client (*full is then true).
  std::optional<Lock> Create(Lock want, bool* full = nullptr);
  std::optional<Lock> Refresh(const std::string& token, std::chrono::seconds timeout);
  bool Remove(const std::string& token);
  std::optional<Lock> Find(const std::string& token);

 private:
  void expire();
  std::mutex mu_;
  std::vector<Lock> locks_;
};

bool Covers(const Lock& l, const std::string& path);
bool IsWithin(const std::string& path, const std::string& ancestor);

// One condition of an If list: a lock token or an entity tag, possibly negated.
struct Condition {
  bool negate = false;
  bool isEtag = false;
  std::string value;  // token without <>, or the entity tag with its quotes
};
struct IfList {
  std::string resource;  // tagged list: the cleaned path; empty: the request's resource
  std::vector<Condition> conditions;
};
// Parses an If header; a malformed one fails (answered 400).
Result<std::vector<IfList>> ParseIf(std::string_view header);

}  // namespace zorv::web::dav
