/*
 * Path threads queue their ends under a mutex; Outcome takes them in arrival order and blocks for
 * a second one only when the first settles nothing.
 */
#include "zorv/sender_paths.hpp"

#include "base/error_texts.hpp"
#include "base/log.hpp"
#include "zorv/client.hpp"

namespace zorv {

bool SenderPaths::Claim(int path) {
  // A failed exchange overwrites its expected value, so it gets a local copy of kNone.
  int none = kNone;
  return claimed_.compare_exchange_strong(none, path);
}

void SenderPaths::Put(int path, Result<> r) {
  {
    std::lock_guard lock(mu_);
    ends_.push_back({path, std::move(r)});
  }
  cv_.notify_all();
}

SenderPaths::End SenderPaths::take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !ends_.empty(); });
  End e = std::move(ends_.front());
  ends_.pop_front();
  return e;
}

Result<> SenderPaths::Outcome(int paths) {
  auto [path, first] = take();
  // The path that ran the session has the transfer's outcome, whatever the other one says.
  if (path == claimed_.load()) return first;
  if (first) return first;
  LOG_DEBUG("error from errchan: {}", first.error());
  const Error& e = first.error();
  // With one path, a second take() would wait forever.
  if (e.contains("could not secure channel") || paths == 1) return first;
  if (e.contains(kRefusingFiles) || e.contains(kEOF) || e.contains(kBadPassword) || e.contains(kAuthFailed)) {
    return first;
  }
  // Another error leaves the result to the second end, success or failure.
  return take().result;
}

}  // namespace zorv
