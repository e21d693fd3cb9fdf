// Time of the folder archive writer and reader on many small files: 20,000 files of 4 KiB in 200
// folders, packed and then unpacked into an empty folder.
// Usage: zip_bench [runs] [folder]  (the tree is made in a new folder under folder, default /tmp,
// and removed afterwards)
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
  // atoi gives 0 for text that is no number. Raising it to 1 also keeps the time lists non-empty,
  // which the median, front() and back() below rely on.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string tmpl = std::string(argc > 2 ? argv[2] : "/tmp") + "/zip_bench.XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  if (!::mkdtemp(tmpl.data())) return 1;
  std::string root = tmpl;
  std::string src = root + "/tree";
  std::vector<char> data(4096);
  // A fixed start for the xorshift steps below, so each invocation packs the same noise-like
  // bytes. It must not be zero, since shifts and xors would then yield zero forever. The state
  // runs on from file to file.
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
  std::vector<double> zips, unzips;
  auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  for (int r = 0; r < runs; ++r) {
    std::string archive = fmt::format("{}/out{}.zip", root, r);
    std::string dest = fmt::format("{}/unpacked{}", root, r);
    auto t0 = std::chrono::steady_clock::now();
    auto res = zorv::utils::ZipDirectory(archive, src, {}, {});
    auto t1 = std::chrono::steady_clock::now();
    if (res) {
      fs::create_directories(dest);
      // Taken again so that the unzip time starts after dest exists; making the folder falls into
      // the zip time.
      t1 = std::chrono::steady_clock::now();
      res = zorv::utils::UnzipDirectory(dest, archive, {}, [](std::string_view) {});
    }
    auto t2 = std::chrono::steady_clock::now();
    // Holds the zip error if packing failed, as unpacking is then skipped. The early return leaves
    // the tree on disk.
    if (!res) {
      fmt::print(stderr, "\nfailed: {}\n", res.error().text());
      return 1;
    }
    zips.push_back(secs(t0, t1));
    unzips.push_back(secs(t1, t2));
    // Both go before the next run, so the disk holds no more than one run's output.
    fs::remove(archive);
    fs::remove_all(dest);
  }
  fmt::print(stderr, "\n");
  // Sorts the caller's list in place. An even count takes the upper middle value: with 4 runs,
  // index 2, the third fastest.
  auto line = [&](const char* what, std::vector<double>& t) {
    std::sort(t.begin(), t.end());
    fmt::print("{} 20000 files of 4 KiB in 200 folders: median {:.3f} s over {} runs (min {:.3f}, max {:.3f})\n",
               what, t[t.size() / 2], runs, t.front(), t.back());
  };
  line("zip of", zips);
  line("unzip of", unzips);
  fs::remove_all(root);
  return 0;
}
