// The sender's data workers of one session: one thread per data connection, started with the
// first file and kept for the next ones, so a folder of many small files does not start a set of
// threads per file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv {

class DataWorkers {
 public:
  DataWorkers() = default;
  ~DataWorkers() { Stop(); }
  DataWorkers(const DataWorkers&) = delete;
  DataWorkers& operator=(const DataWorkers&) = delete;

  // Runs job(i) on worker i, for i = 0 .. n - 1, once the previous job has ended on every worker;
  // starts the workers on first use. n stays what the first call gave. Returns without waiting for
  // the job.
  void Run(size_t n, std::function<void(size_t)> job);
  // Waits until the last job has ended on every worker.
  void Wait();
  // Waits for the last job and ends the workers; Run starts new ones afterwards.
  void Stop();

 private:
  void loop(size_t i);

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(size_t)> job_;
  uint64_t generation_ = 0;  // bumped for every job
  size_t running_ = 0;       // workers still on the current job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zorv
