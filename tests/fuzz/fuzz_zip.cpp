// Unpacking a received folder archive. Each input is written as the archive into a fresh sandbox:
//   <sandbox>/archive.zip
//   <sandbox>/a/b/dest/      the folder unpacked into
// After the run nothing but dest may have changed: no entry may land beside it, above it or in the
// sandbox, and no symbolic link may exist anywhere under the sandbox. The answer to an overwrite
// question alternates with the input's size, so both answers are taken.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz_common.hpp"
#include "utils/zip.hpp"

using namespace zorv;
namespace fs = std::filesystem;

namespace {

std::string root;

// Entries may carry permissions that would stop the sandbox from being removed.
int unlock(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) ::chmod(path, 0700);
  (void)st;
  return 0;
}

void removeTree(const std::string& path) {
  ::nftw(path.c_str(), unlock, 16, FTW_PHYS);
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  // Memory-backed when the machine has it: every input creates and removes a small tree.
  const fs::path base = ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / "zorv-fuzz-zip-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
  root = tmpl;
  std::atexit([] { removeTree(root); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sandbox = root + "/s";
  const std::string archive = sandbox + "/archive.zip";
  const std::string dest = sandbox + "/a/b/dest";
  removeTree(sandbox);
  fs::create_directories(dest);
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }

  const bool yes = size % 2 == 1;
  (void)utils::UnzipDirectory(dest, archive, [yes](const std::string&) { return std::string(yes ? "y" : "n"); });

  const std::set<std::string> fixed = {archive, sandbox + "/a", sandbox + "/a/b", dest};
  for (const auto& e : fs::directory_iterator(root)) FUZZ_CHECK(e.path().string() == sandbox);
  for (auto it = fs::recursive_directory_iterator(sandbox, fs::directory_options::none);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    FUZZ_CHECK(!it->is_symlink());
    if (fixed.contains(p)) continue;
    if (p.rfind(dest + "/", 0) != 0) fuzz::Broken(("written outside the destination: " + p).c_str(), __FILE__, __LINE__);
    // Unreadable folders from the archive are not walked into, so the check never stops early.
    if (it->is_directory() && ::access(p.c_str(), R_OK | X_OK) != 0) it.disable_recursion_pending();
  }
  return 0;
}
