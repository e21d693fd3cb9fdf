// The sender's ways to its receiver, the local relay and the public one, each waited on by a path
// thread: which path claimed the session, and which path's end becomes the transfer's result.
// Shared by the path threads, which may end after Send has returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/error.hpp"

namespace zorv {

class SenderPaths {
 public:
  static constexpr int kNone = -1, kLocal = 0, kPublic = 1;

  // A path whose receiver said "handshake": true for the first path only, which runs the session.
  bool Claim(int path);
  // A path has ended, with r; each path ends once.
  void Put(int path, Result<> r);
  // The transfer's result, once it is known, out of the ends of `paths` paths: the end of the path
  // that ran the session; else the first end that tells the transfer is over everywhere; else
  // the next path's end.
  Result<> Outcome(int paths);

 private:
  struct End {
    int path;
    Result<> result;
  };
  End take();

  std::atomic<int> claimed_{kNone};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<End> ends_;
};

}  // namespace zorv
