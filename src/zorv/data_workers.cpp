/*
 * Runs jobs on threads that outlive them: raising generation_ hands out a job, and running_
 * falling to zero lets the next Run, Wait or Stop proceed.
 */
#include "zorv/data_workers.hpp"

namespace zorv {

void DataWorkers::Run(size_t n, std::function<void(size_t)> job) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  if (threads_.empty()) {
    stopping_ = false;
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  job_ = std::move(job);
  running_ = threads_.size();
  ++generation_;
  cv_.notify_all();
}

void DataWorkers::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

void DataWorkers::Stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    stopping_ = true;
    threads.swap(threads_);
    cv_.notify_all();
  }
  // Joined with mu_ released, because a worker must take it to see stopping_ and return.
  for (auto& t : threads) t.join();
}

void DataWorkers::loop(size_t i) {
  // Run raises generation_ before releasing mu_, so a worker started after a Stop also sees a
  // value other than 0 and takes that job.
  uint64_t seen = 0;
  for (;;) {
    std::function<void(size_t)> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (generation_ == seen) return;  // stopping, and no job left for us
      seen = generation_;
      job = job_;
    }
    job(i);
    std::lock_guard lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  }
}

}  // namespace zorv
