#include "utils/hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <xxhash.h>

#include "utils/hash_constants.hpp"
#include "utils/highway_stream.hpp"
#include "utils/murmur3.hpp"
#include "utils/progress.hpp"

namespace zorv::utils {
namespace {

// Big enough that a syscall per chunk costs nothing, small enough to stay in cache while hashed.
constexpr size_t kReadBuffer = 1 << 20;

Error sysErr(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

struct FileHandle {
  int fd = -1;
  explicit FileHandle(int f) : fd(f) {}
  FileHandle(FileHandle&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { if (fd >= 0) ::close(fd); }
};

Result<FileHandle> openFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(sysErr("open", path, errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return FileHandle(fd);
}

Result<int64_t> fileSize(const FileHandle& f, const std::string& path) {
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(sysErr("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

// The bytes of a file as the hash reads them: from offset 0 up to limit (to the end of the file
// when limit < 0). With a context, a read is refused once it has ended, and a read that returns
// after it ended is discarded, so cancellation takes effect at the next read.
class Source {
 public:
  Source(int fd, const std::string& path, int64_t limit, const Context* ctx)
      : fd_(fd), path_(path), limit_(limit), ctx_(ctx) {}

  // Next bytes in order; 0 at the end.
  Result<size_t> Read(uint8_t* buf, size_t n) {
    if (limit_ >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_ - pos_));
    if (n == 0) return 0;
    size_t got = TRY(pread(buf, n, pos_));
    pos_ += static_cast<int64_t>(got);
    return got;
  }

  // Exactly n bytes at off, or an error.
  Result<> ReadFull(uint8_t* buf, size_t n, int64_t off) {
    while (n > 0) {
      size_t got = TRY(pread(buf, n, off));
      if (got == 0) return Fail("unexpected EOF");
      buf += got;
      n -= got;
      off += static_cast<int64_t>(got);
    }
    return Ok();
  }

 private:
  Result<> live() const {
    if (ctx_) {
      if (auto err = ctx_->Err()) return std::unexpected(*err);
    }
    return Ok();
  }

  Result<size_t> pread(uint8_t* buf, size_t n, int64_t off) {
    TRY(live());
    ssize_t r;
    do {
      r = ::pread(fd_, buf, n, off);
    } while (r < 0 && errno == EINTR);
    int err = errno;
    TRY(live());
    if (r < 0) return std::unexpected(sysErr("read", path_, err));
    return static_cast<size_t>(r);
  }

  int fd_;
  const std::string& path_;
  int64_t limit_;
  int64_t pos_ = 0;
  const Context* ctx_;
};

class Digest {
 public:
  virtual ~Digest() = default;
  virtual void Update(const uint8_t* data, size_t n) = 0;
  virtual HashBytes Final() = 0;
};

class XXDigest final : public Digest {
 public:
  XXDigest() : st_(XXH64_createState()) {
    if (!st_) throw std::bad_alloc();
    XXH64_reset(st_, 0);
  }
  ~XXDigest() override { XXH64_freeState(st_); }
  void Update(const uint8_t* data, size_t n) override { XXH64_update(st_, data, n); }
  HashBytes Final() override {
    XXH64_canonical_t c;
    XXH64_canonicalFromHash(&c, XXH64_digest(st_));  // big-endian, as xxhsum prints it
    return HashBytes(c.digest, c.digest + sizeof c.digest);
  }

 private:
  XXH64_state_t* st_;
};

class EVPDigest final : public Digest {
 public:
  explicit EVPDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) throw std::runtime_error("digest init failed");
  }
  ~EVPDigest() override { EVP_MD_CTX_free(ctx_); }
  void Update(const uint8_t* data, size_t n) override { EVP_DigestUpdate(ctx_, data, n); }
  HashBytes Final() override {
    HashBytes out(static_cast<size_t>(EVP_MD_CTX_get_size(ctx_)));
    EVP_DigestFinal_ex(ctx_, out.data(), nullptr);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::array<uint64_t, 4> highwayKey() {
  static const std::array<uint64_t, 4> key = [] {
    std::array<uint64_t, 4> k{};
    auto nibble = [](char c) -> uint64_t { return c <= '9' ? c - '0' : c - 'a' + 10; };
    // Lanes are read little-endian from the 32 key bytes.
    for (size_t i = 0; i < 32; ++i) {
      uint64_t byte = nibble(kHighwayHashKeyHex[2 * i]) << 4 | nibble(kHighwayHashKeyHex[2 * i + 1]);
      k[i / 8] |= byte << (8 * (i % 8));
    }
    return k;
  }();
  return key;
}

class HighwayDigest final : public Digest {
 public:
  HighwayDigest() : ops_(highway::Best()) {
    auto key = highwayKey();
    ops_.init(&st_, key.data());
  }
  void Update(const uint8_t* data, size_t n) override {
    ops_.append(&st_, reinterpret_cast<const char*>(data), n);
  }
  HashBytes Final() override {
    uint64_t lanes[4];
    ops_.finish(&st_, lanes);
    HashBytes out(32);
    for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(lanes[i / 8] >> (8 * (i % 8)));
    return out;
  }

 private:
  const highway::Ops& ops_;
  highway::State st_;
};

std::unique_ptr<Digest> makeDigest(std::string_view algorithm) {
  if (algorithm == kHashXXHash) return std::make_unique<XXDigest>();
  if (algorithm == kHashMD5) return std::make_unique<EVPDigest>(EVP_md5());
  if (algorithm == kHashHighway) return std::make_unique<HighwayDigest>();
  return nullptr;
}

// Feeds every byte of src to the digest and the progress line.
Result<HashBytes> hashStream(Source& src, Digest& digest, Progress* bar) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer);
  for (;;) {
    auto n = src.Read(buf.get(), kReadBuffer);
    if (!n) {
      if (bar) bar->Stop();
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    digest.Update(buf.get(), *n);
    if (bar) bar->Add(static_cast<int64_t>(*n));
  }
  if (bar) bar->Finish();
  return digest.Final();
}

Result<HashBytes> imoHash(Source& src, int64_t size, Progress* bar) {
  const int64_t s = kSampleSize;
  std::vector<uint8_t> buf;
  Result<> read = Ok();
  if (s <= 0 || size < kSampleThreshold || size < 4 * s) {
    buf.resize(static_cast<size_t>(size));
    read = src.ReadFull(buf.data(), buf.size(), 0);
  } else {
    const size_t n = static_cast<size_t>(s);
    buf.resize(3 * n);
    const int64_t offsets[3] = {0, size / 2, size - s};
    for (int i = 0; i < 3 && read; ++i) read = src.ReadFull(buf.data() + i * n, n, offsets[i]);
  }
  if (!read) {
    if (bar) bar->Stop();
    return std::unexpected(read.error());
  }
  auto [h1, h2] = Murmur3x64_128(buf);
  HashBytes out(16);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(h1 >> (56 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(h2 >> (56 - 8 * i));
  }
  // The size as a varint over the front of the digest: files of different sizes never collide.
  uint64_t v = static_cast<uint64_t>(size);
  size_t i = 0;
  for (; v >= 0x80; v >>= 7) out[i++] = static_cast<uint8_t>(v | 0x80);
  out[i] = static_cast<uint8_t>(v);
  if (bar) bar->Finish();
  return out;
}

// The link checksum when path is a symbolic link, nullopt for anything else that can be read.
Result<std::optional<HashBytes>> linkHash(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(sysErr("lstat", path, errno));
  // Opening a pipe would block until some writer shows up, and a socket cannot be opened.
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return Failf("open {}: not a regular file", path);
  if (!S_ISLNK(st.st_mode)) return std::nullopt;
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(sysErr("readlink", path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  std::string hex = SHA256(target);
  return HashBytes(hex.begin(), hex.end());
}

Result<HashBytes> wholeFile(const std::string& path, std::string_view algorithm, bool showProgress) {
  FileHandle f = TRY(openFile(path));
  std::unique_ptr<Progress> bar;
  if (showProgress) bar = Progress::Bar("Hashing " + ProgressName(path), TRY(fileSize(f, path)));
  Source src(f.fd, path, -1, nullptr);
  return hashStream(src, *makeDigest(algorithm), bar.get());
}

}  // namespace

std::string SHA256(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Result<HashBytes> XXHashFile(const std::string& path, bool showProgress) {
  return wholeFile(path, kHashXXHash, showProgress);
}
Result<HashBytes> MD5HashFile(const std::string& path, bool showProgress) {
  return wholeFile(path, kHashMD5, showProgress);
}
Result<HashBytes> HighwayHashFile(const std::string& path, bool showProgress) {
  return wholeFile(path, kHashHighway, showProgress);
}

Result<HashBytes> IMOHashFile(const std::string& path) {
  FileHandle f = TRY(openFile(path));
  int64_t size = TRY(fileSize(f, path));
  Source src(f.fd, path, size, nullptr);
  return imoHash(src, size, nullptr);
}

Result<HashBytes> HashFile(const std::string& path, std::string_view algorithm, bool showProgress) {
  if (auto link = TRY(linkHash(path))) return std::move(*link);
  if (algorithm == kHashIMOHash) return IMOHashFile(path);
  if (algorithm == kHashXXHash || algorithm == kHashMD5 || algorithm == kHashHighway) {
    return wholeFile(path, algorithm, showProgress);
  }
  return Fail("unspecified algorithm");
}

Result<HashBytes> HashFileCtx(const Ctx& ctx, const std::string& path, std::string_view algorithm,
                              bool showProgress) {
  if (auto err = ctx->Err()) return std::unexpected(*err);
  if (auto link = TRY(linkHash(path))) return std::move(*link);
  FileHandle f = TRY(openFile(path));
  int64_t size = TRY(fileSize(f, path));
  Source src(f.fd, path, size, ctx.get());
  std::string name = ProgressName(path);
  if (algorithm == kHashIMOHash) {
    auto spinner = showProgress ? Progress::Spinner("Sampling " + name) : nullptr;
    return imoHash(src, size, spinner.get());
  }
  auto digest = makeDigest(algorithm);
  if (!digest) return Failf("unsupported algorithm: {}", algorithm);
  auto bar = showProgress ? Progress::Bar("Hashing " + name, size) : nullptr;
  return hashStream(src, *digest, bar.get());
}

}  // namespace zorv::utils
