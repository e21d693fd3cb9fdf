// Hash throughput against xxhsum on the same file in the same run.
// Usage: hash_bench [file]  (default: a 1 GiB file made in /tmp and removed afterwards)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "utils/hash.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

bool makeFile(const std::string& path, size_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> buf(1 << 20);
  uint64_t x = 88172645463325252ULL;
  for (size_t done = 0; done < size; done += buf.size()) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      for (int b = 0; b < 8; ++b) buf[i + b] = static_cast<uint8_t>(x >> (8 * b));
    }
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// Runs xxhsum -H64 on path with its output thrown away; wall-clock seconds, or -1.
double timeXXHsum(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"xxhsum", "-H64", path.c_str(), nullptr};
  pid_t pid;
  auto t0 = Clock::now();
  int rc = posix_spawnp(&pid, "xxhsum", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto t1 = Clock::now();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds(t0, t1) : -1;
}

template <class F>
double best(int runs, F&& f) {
  double b = 1e300;
  for (int i = 0; i < runs; ++i) b = std::min(b, f());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "/tmp/zorv-hash-bench.bin";
  bool made = argc <= 1;
  constexpr size_t kSize = size_t{1} << 30;
  if (made && !makeFile(path, kSize)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  struct stat st {};
  ::stat(path.c_str(), &st);
  const double mb = static_cast<double>(st.st_size) / 1e6;

  // Warm the page cache so both sides read from memory, then take the best of a few runs each,
  // alternating so neither side gets a systematically warmer machine.
  (void)zorv::utils::XXHashFile(path);
  double ours = 1e300, theirs = 1e300;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    auto h = zorv::utils::XXHashFile(path);
    ours = std::min(ours, seconds(t0, Clock::now()));
    if (!h) {
      std::fprintf(stderr, "%s\n", h.error().what());
      return 1;
    }
    double t = timeXXHsum(path);
    if (t < 0) {
      std::fprintf(stderr, "xxhsum failed\n");
      return 1;
    }
    theirs = std::min(theirs, t);
  }
  fmt::print("file: {} ({:.0f} MB, page cache warm)\n", path, mb);
  fmt::print("xxhash (ours)   : {:8.0f} MB/s\n", mb / ours);
  fmt::print("xxhsum -H64     : {:8.0f} MB/s\n", mb / theirs);
  fmt::print("ratio ours/xxhsum: {:.2f}\n", theirs / ours);
  for (auto algo : {"md5", "highway", "imohash"}) {
    double t = best(2, [&] {
      auto t0 = Clock::now();
      (void)zorv::utils::HashFile(path, algo);
      return seconds(t0, Clock::now());
    });
    fmt::print("{:16}: {:8.0f} MB/s\n", algo, mb / t);
  }
  if (made) ::unlink(path.c_str());
  return 0;
}
