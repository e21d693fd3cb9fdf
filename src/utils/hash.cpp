#include "utils/hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <xxhash.h>

#include "base/aligned.hpp"
#include "base/error_texts.hpp"
#include "base/fd.hpp"
#include "utils/filenames.hpp"
#include "utils/hash_constants.hpp"
#include "utils/highway_stream.hpp"
#include "utils/murmur3.hpp"
#include "utils/progress.hpp"

namespace zorv::utils {
namespace {

// Big enough that a syscall per chunk costs nothing, small enough to stay in cache while hashed.
constexpr size_t kReadBuffer = 1 << 20;

Result<Fd> openFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return Fd(fd);
}

Result<int64_t> fileSize(const Fd& f, const std::string& path) {
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(SysError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<size_t> preadRetry(int fd, std::span<uint8_t> buf, int64_t off, const std::string& path) {
  ssize_t r;
  do {
    r = ::pread(fd, buf.data(), buf.size(), off);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(SysError("read", path, errno));
  return static_cast<size_t>(r);
}

// A plain open file, for the functions that take a path.
class PlainFile final : public ReaderAt {
 public:
  PlainFile(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override { return preadRetry(fd_, buf, off, path_); }

 private:
  int fd_;
  const std::string& path_;
};

// Exactly buf.size() bytes at off: "EOF" when none were there, "unexpected EOF" when some were.
Result<> readFull(SectionReader& r, std::span<uint8_t> buf, int64_t off) {
  size_t done = 0;
  while (done < buf.size()) {
    size_t got = TRY(r.ReadAt(buf.subspan(done), off + static_cast<int64_t>(done)));
    if (got == 0) return Fail(std::string(done == 0 ? kEOF : kUnexpectedEOF));
    done += got;
  }
  return Ok();
}

using Digest = FileDigest;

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

std::unique_ptr<Digest> makeDigest(std::string_view algorithm) { return NewFileDigest(algorithm); }

// Above this size a file is read one piece ahead of its hash, on a thread of its own: the copy
// out of the page cache and the hash take about as long each, and together they are most of a
// large file's set-up. Below it the thread would cost more than it saves.
constexpr int64_t kReadAheadAbove = 8 << 20;

// Reads src piece by piece into two page-aligned buffers in turn, one piece ahead of the caller.
class ReadAhead {
 public:
  explicit ReadAhead(SectionReader& src) : src_(src), t_([this] { run(); }) {}
  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  // The next piece (empty at the end) or the read's error; valid until the next call.
  Result<std::span<const uint8_t>> Next() {
    std::unique_lock lock(mu_);
    if (taken_ >= 0) {
      free_[taken_] = true;  // the caller is done with the last piece
      cv_.notify_all();
    }
    const int k = taken_ < 0 ? 0 : taken_ ^ 1;
    cv_.wait(lock, [&] { return ready_[k].has_value(); });
    Result<size_t> n = std::move(*ready_[k]);
    ready_[k].reset();
    taken_ = k;
    if (!n) return std::unexpected(n.error());
    return std::span<const uint8_t>(buf_[k].data(), *n);
  }

 private:
  void run() {
    for (int k = 0;; k ^= 1) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || free_[k]; });
        if (quit_) return;
        free_[k] = false;
      }
      auto n = src_.Read({buf_[k].data(), kReadBuffer});
      const bool last = !n || *n == 0;
      {
        std::lock_guard lock(mu_);
        ready_[k] = std::move(n);
      }
      cv_.notify_all();
      if (last) return;
    }
  }

  SectionReader& src_;
  AlignedBuffer buf_[2]{AlignedBuffer(kReadBuffer), AlignedBuffer(kReadBuffer)};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<size_t>> ready_[2];
  bool free_[2] = {true, true};
  int taken_ = -1;
  bool quit_ = false;
  std::thread t_;  // last: starts once the rest is there
};

// Feeds every byte of src from its origin to the digest and the progress line; size is what the
// file held when opened.
Result<HashBytes> hashStream(SectionReader& src, Digest& digest, Progress* bar, int64_t size) {
  auto fail = [&](const Error& e) -> Result<HashBytes> {
    if (bar) bar->Stop();
    return std::unexpected(e);
  };
  if (auto r = src.Seek(0, SEEK_SET); !r) return fail(r.error());
  std::optional<ReadAhead> ahead;
  if (size > kReadAheadAbove) {
    try {
      ahead.emplace(src);
    } catch (const std::system_error&) {
      // No thread to spare: the file is read and hashed in turn below.
    }
  }
  if (ahead) {
    for (;;) {
      auto piece = ahead->Next();
      if (!piece) return fail(piece.error());
      if (piece->empty()) break;
      digest.Update(piece->data(), piece->size());
      if (bar) bar->Add(static_cast<int64_t>(piece->size()));
    }
    if (bar) bar->Finish();
    return digest.Final();
  }
  // Page-aligned and kept per thread: the kernel copies into a buffer 16 bytes into a fresh
  // mapping (what malloc gives for this size) at a third of its aligned speed.
  thread_local AlignedBuffer buf(kReadBuffer);
  for (;;) {
    auto n = src.Read({buf.data(), kReadBuffer});
    if (!n) return fail(n.error());
    if (*n == 0) break;
    digest.Update(buf.data(), *n);
    if (bar) bar->Add(static_cast<int64_t>(*n));
  }
  if (bar) bar->Finish();
  return digest.Final();
}

// The link checksum when path is a symbolic link, nullopt for anything else that can be read.
Result<std::optional<HashBytes>> linkHash(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SysError("lstat", path, errno));
  // Opening a pipe would block until some writer shows up, and a socket cannot be opened.
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return Failf("open {}: not a regular file", path);
  if (!S_ISLNK(st.st_mode)) return std::nullopt;
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(SysError("readlink", path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  std::string hex = SHA256(target);
  return HashBytes(hex.begin(), hex.end());
}

// The whole-file digests read to the end of the file, whatever its size was when opened.
Result<HashBytes> wholeFile(const std::string& path, std::string_view algorithm, bool showProgress) {
  Fd f = TRY(openFile(path));
  std::unique_ptr<Progress> bar;
  const int64_t size = TRY(fileSize(f, path));
  if (showProgress) bar = Progress::Bar("Hashing " + ProgressName(path), size);
  PlainFile file(f.get(), path);
  SectionReader src(file, 0, INT64_MAX);
  return hashStream(src, *makeDigest(algorithm), bar.get(), size);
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

Result<size_t> CtxFile::Read(std::span<uint8_t> buf) {
  if (auto err = ctx_->Err()) return std::unexpected(*err);
  ssize_t r;
  do {
    r = ::read(fd_, buf.data(), buf.size());
  } while (r < 0 && errno == EINTR);
  int e = errno;
  if (auto err = ctx_->Err()) return std::unexpected(*err);
  if (r < 0) return std::unexpected(SysError("read", path_, e));
  return static_cast<size_t>(r);
}

Result<size_t> CtxFile::ReadAt(std::span<uint8_t> buf, int64_t off) {
  if (auto err = ctx_->Err()) return std::unexpected(*err);
  auto r = preadRetry(fd_, buf, off, path_);
  if (auto err = ctx_->Err()) return std::unexpected(*err);
  return r;
}

Result<int64_t> CtxFile::Seek(int64_t offset, int whence) {
  if (auto err = ctx_->Err()) return std::unexpected(*err);
  off_t r = ::lseek(fd_, offset, whence);
  int e = errno;
  if (auto err = ctx_->Err()) return std::unexpected(*err);
  if (r < 0) return std::unexpected(SysError("seek", path_, e));
  return static_cast<int64_t>(r);
}

Result<size_t> SectionReader::Read(std::span<uint8_t> buf) {
  size_t got = TRY(ReadAt(buf, pos_));
  pos_ += static_cast<int64_t>(got);
  return got;
}

Result<size_t> SectionReader::ReadAt(std::span<uint8_t> buf, int64_t off) {
  if (off < 0 || off >= size_) return 0;
  buf = buf.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - off)));
  if (buf.empty()) return 0;
  return r_.ReadAt(buf, origin_ + off);
}

Result<int64_t> SectionReader::Seek(int64_t offset, int whence) {
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : whence == SEEK_END ? size_ : -1;
  if (base < 0) return Fail("Seek: invalid whence");
  if (offset < -base) return Fail("Seek: invalid offset");
  pos_ = base + offset;
  return pos_;
}

Result<HashBytes> XXHashReader(SectionReader& r, Progress* bar) {
  XXDigest d;
  return hashStream(r, d, bar, r.Size());
}
Result<HashBytes> MD5HashReader(SectionReader& r, Progress* bar) {
  EVPDigest d(EVP_md5());
  return hashStream(r, d, bar, r.Size());
}
Result<HashBytes> HighwayHashReader(SectionReader& r, Progress* bar) {
  HighwayDigest d;
  return hashStream(r, d, bar, r.Size());
}

Result<HashBytes> IMOHashReader(SectionReader& r, Progress* bar) {
  if (bar) bar->Add(0);
  const int64_t size = r.Size();
  const int64_t s = kSampleSize;
  std::vector<uint8_t> buf;
  Result<> read = Ok();
  if (s <= 0 || size < kSampleThreshold || size < 4 * s) {
    buf.resize(static_cast<size_t>(size));
    read = readFull(r, buf, 0);
  } else {
    const size_t n = static_cast<size_t>(s);
    buf.resize(3 * n);
    const int64_t offsets[3] = {0, size / 2, size - s};
    for (size_t i = 0; i < 3 && read; ++i) read = readFull(r, std::span(buf).subspan(i * n, n), offsets[i]);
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

std::unique_ptr<FileDigest> NewFileDigest(std::string_view algorithm) {
  if (algorithm == kHashXXHash) return std::make_unique<XXDigest>();
  if (algorithm == kHashMD5) return std::make_unique<EVPDigest>(EVP_md5());
  if (algorithm == kHashHighway) return std::make_unique<HighwayDigest>();
  return nullptr;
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
  Fd f = TRY(openFile(path));
  int64_t size = TRY(fileSize(f, path));
  PlainFile file(f.get(), path);
  SectionReader src(file, 0, size);
  return IMOHashReader(src, nullptr);
}

bool IsHashAlgorithm(std::string_view name) {
  return name == kHashXXHash || name == kHashIMOHash || name == kHashMD5 || name == kHashHighway;
}

Result<HashBytes> HashFile(const std::string& path, std::string_view algorithm, bool showProgress) {
  if (auto link = TRY(linkHash(path))) return std::move(*link);
  if (algorithm == kHashIMOHash) return IMOHashFile(path);
  if (IsHashAlgorithm(algorithm)) return wholeFile(path, algorithm, showProgress);
  return Fail("unspecified algorithm");
}

namespace {

// A regular file opened for hashing in one call: a link is refused (ELOOP) and a pipe does not
// block. Anything else (a link, an error to be worded as before) gives nullopt, and the caller
// takes the long way: lstat, then open. A folder of small files spends more in system calls than
// in hashing, and this saves one per file.
std::optional<std::pair<Fd, int64_t>> openRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Only a large file is read far enough for read-ahead advice to pay for its call.
  if (st.st_size > static_cast<off_t>(kReadBuffer)) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::pair{std::move(f), static_cast<int64_t>(st.st_size)};
}

}  // namespace

Result<HashBytes> HashFileCtx(const Ctx& ctx, const std::string& path, std::string_view algorithm,
                              bool showProgress) {
  if (auto err = ctx->Err()) return std::unexpected(*err);
  if (!IsHashAlgorithm(algorithm)) {
    if (auto link = TRY(linkHash(path))) return std::move(*link);
    TRY(openFile(path));
    return Failf("unsupported algorithm: {}", algorithm);
  }
  Fd f;
  int64_t size = 0;
  if (auto opened = openRegular(path)) {
    std::tie(f, size) = std::move(*opened);
  } else {
    if (auto link = TRY(linkHash(path))) return std::move(*link);
    f = TRY(openFile(path));
    size = TRY(fileSize(f, path));
  }
  CtxFile file(f.get(), path, ctx);
  SectionReader src(file, 0, size);
  if (algorithm == kHashIMOHash) {
    auto spinner = showProgress ? Progress::Spinner("Sampling " + ProgressName(path)) : nullptr;
    return IMOHashReader(src, spinner.get());
  }
  auto bar = showProgress ? Progress::Bar("Hashing " + ProgressName(path), size) : nullptr;
  if (algorithm == kHashXXHash) return XXHashReader(src, bar.get());
  if (algorithm == kHashMD5) return MD5HashReader(src, bar.get());
  return HighwayHashReader(src, bar.get());
}

}  // namespace zorv::utils
