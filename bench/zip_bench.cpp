// Time of the folder archive writer on many small files: 20,000 files of 4 KiB in 200 folders.
// Usage: zip_bench [runs]  (the tree is made under /tmp and removed afterwards)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "utils/zip.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char tmpl[] = "/tmp/zip_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  std::string src = root + "/tree";
  std::vector<char> data(4096);
  uint64_t x = 88172645463325252ULL;
  for (int d = 0; d < 200; ++d) {
    std::string dir = fmt::format("{}/d{:03}", src, d);
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      int fd = ::open(fmt::format("{}/f{:03}", dir, f).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return 1;
      ::close(fd);
    }
  }
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    std::string archive = fmt::format("{}/out{}.zip", root, r);
    auto t0 = std::chrono::steady_clock::now();
    auto res = zorv::utils::ZipDirectory(archive, src, {}, {});
    auto t1 = std::chrono::steady_clock::now();
    if (!res) {
      fmt::print(stderr, "\nzip failed: {}\n", res.error().text());
      return 1;
    }
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
    fs::remove(archive);
  }
  std::sort(times.begin(), times.end());
  fmt::print(stderr, "\n");
  fmt::print("zip of 20000 files of 4 KiB in 200 folders: median {:.3f} s over {} runs (min {:.3f}, max {:.3f})\n",
             times[times.size() / 2], runs, times.front(), times.back());
  fs::remove_all(root);
  return 0;
}
