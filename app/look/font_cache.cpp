#include "look/font_cache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <xxhash.h>

#include <fmt/format.h>

#include "core/app.hpp"
#include "base/log.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

// Where unpacked fonts are kept, set at start; kept by the App.
struct FontCacheDir {
  std::mutex mu;
  std::string value;
};
FontCacheDir& cacheDir() { return zorvApp().part<FontCacheDir>(); }

// "NotoSansCJK-Regular.ttf.xz" -> "NotoSansCJK-Regular.ttf".
std::string unpackedName(const EmbeddedFile& f) {
  std::string name(f.name);
  if (name.ends_with(".xz")) name.resize(name.size() - 3);
  return name;
}

std::string cachePath(const std::string& dir, const EmbeddedFile& f) {
  return dir + "/" + std::string(f.digest) + "-" + unpackedName(f);
}

constexpr size_t kDigestLength = 32;

// XXH3-128 as the build writes it (app/tools/font_digest.cpp).
std::string digestOf(std::string_view bytes) {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}

bool isHexDigest(std::string_view s) {
  if (s.size() != kDigestLength) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A regular file of ours, read without following a link, mapped for the rest of the process: Qt
// reads fonts lazily, and the bytes must stay even when the file is replaced or removed. The
// mapping is private and writable: a collection's header is rewritten in memory (fonts.cpp), and
// no write reaches the file. twin, when given, gets a second private mapping of the same file.
std::optional<std::string_view> mapOwnFile(const std::string& path, std::optional<std::string_view>* twin = nullptr) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string_view> bytes;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size > 0) {
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) bytes = std::string_view(static_cast<const char*>(p), static_cast<size_t>(st.st_size));
    if (bytes && twin) {
      void* q = mmap(nullptr, bytes->size(), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
      if (q != MAP_FAILED) *twin = std::string_view(static_cast<const char*>(q), bytes->size());
    }
  }
  close(fd);
  return bytes;
}

// The folder exists as a directory of ours that only we can enter; made when missing.
bool ensurePrivateDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    LOG_ERROR("font cache {}: {}", dir, std::strerror(errno));
    return false;
  }
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    LOG_ERROR("font cache {}: not a folder of this user; fonts stay in memory", dir);
    return false;
  }
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    LOG_ERROR("font cache {}: {}", dir, std::strerror(errno));
    return false;
  }
  return true;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Files of f from other builds, and temporary files that a writer left behind when it died.
void pruneOthers(const std::string& dir, const EmbeddedFile& f, const std::string& keep) {
  const std::string base = unpackedName(f);
  const std::string tempPrefix = "." + base + ".";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    bool stale = name != keep && name.size() == kDigestLength + 1 + base.size() && name.ends_with("-" + base) &&
                 isHexDigest(std::string_view(name).substr(0, kDigestLength));
    if (!stale && name.starts_with(tempPrefix)) {
      // Another instance may be writing this one right now.
      auto age = fs::file_time_type::clock::now() - e.last_write_time(ec);
      stale = !ec && age > std::chrono::minutes(10);
    }
    if (stale) fs::remove(e.path(), ec);
  }
}

}  // namespace

void setFontCacheDir(std::string dir) {
  auto& slot = cacheDir();
  std::lock_guard lock(slot.mu);
  slot.value = std::move(dir);
}

std::string fontCacheDir() {
  auto& slot = cacheDir();
  std::lock_guard lock(slot.mu);
  return slot.value;
}

std::optional<QByteArray> findInFontCache(const EmbeddedFile& f, std::optional<QByteArray>* twin) {
  const std::string dir = fontCacheDir();
  if (dir.empty() || !isHexDigest(f.digest)) return std::nullopt;
  const std::string path = cachePath(dir, f);
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::optional<std::string_view> second;
  auto bytes = mapOwnFile(path, twin ? &second : nullptr);
  if (bytes && digestOf(*bytes) == f.digest) {
    // Both map the one file that was checked.
    if (twin && second) *twin = QByteArray::fromRawData(second->data(), static_cast<qsizetype>(second->size()));
    return QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size()));
  }
  if (second) munmap(const_cast<char*>(second->data()), second->size());
  if (bytes) munmap(const_cast<char*>(bytes->data()), bytes->size());
  LOG_ERROR("font cache: {} does not match its digest; unpacking it again", path);
  std::error_code ec;
  fs::remove(path, ec);
  return std::nullopt;
}

bool storeInFontCache(const EmbeddedFile& f, const QByteArray& data) {
  const std::string dir = fontCacheDir();
  if (dir.empty() || !isHexDigest(f.digest)) return false;
  const std::string_view bytes(data.constData(), static_cast<size_t>(data.size()));
  if (digestOf(bytes) != f.digest) {
    LOG_ERROR("font cache: the unpacked {} does not match the digest of the build", f.name);
    return false;
  }
  if (!ensurePrivateDir(dir)) return false;
  std::string temp = dir + "/." + unpackedName(f) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    LOG_ERROR("font cache {}: {}", dir, std::strerror(errno));
    return false;
  }
  bool ok = writeAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  const std::string path = cachePath(dir, f);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    LOG_ERROR("font cache: writing {}: {}", path, std::strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  LOG_DEBUG("font cache: wrote {}", path);
  pruneOthers(dir, f, fs::path(path).filename().string());
  return true;
}

}  // namespace zorv::app
