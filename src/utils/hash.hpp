// File checksums that sender and receiver compare to skip files the receiver already has. Both
// sides must produce the same bytes for the same content and algorithm name.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::utils {

// Algorithm names, compared exactly.
inline constexpr std::string_view kHashXXHash = "xxhash";    // 8 bytes: XXH64 seed 0, big-endian
inline constexpr std::string_view kHashIMOHash = "imohash";  // 16 bytes: sampling hash
inline constexpr std::string_view kHashMD5 = "md5";          // 16 bytes
inline constexpr std::string_view kHashHighway = "highway";  // 32 bytes: keyed HighwayHash-256

using HashBytes = std::vector<uint8_t>;

// One of the names above.
bool IsHashAlgorithm(std::string_view name);

// The checksum of path. A symbolic link is never followed: its checksum is SHA256(target text)
// as 64 hex characters, whatever the algorithm. An unknown name is "unspecified algorithm".
Result<HashBytes> HashFile(const std::string& path, std::string_view algorithm, bool showProgress = false);

// As HashFile, but every read stops with ctx's error once ctx ends (checked before and after each
// read), and an unknown name is "unsupported algorithm: <name>".
Result<HashBytes> HashFileCtx(const Ctx& ctx, const std::string& path, std::string_view algorithm,
                              bool showProgress = false);

// The whole-file digests, reading to the end of the file.
Result<HashBytes> XXHashFile(const std::string& path, bool showProgress = false);
Result<HashBytes> MD5HashFile(const std::string& path, bool showProgress = false);
Result<HashBytes> HighwayHashFile(const std::string& path, bool showProgress = false);
// The sampling hash: the whole file below four samples (or the threshold), else three samples
// (start, middle, end) of hash_constants.hpp's sample size; the file size is folded in.
Result<HashBytes> IMOHashFile(const std::string& path);

// A whole-file digest fed front to back: the same bytes as HashFile's for a regular file.
class FileDigest {
 public:
  virtual ~FileDigest() = default;
  virtual void Update(const uint8_t* data, size_t n) = 0;
  virtual HashBytes Final() = 0;
};

// xxhash, md5 or highway; none for the sampling hash and for unknown names.
std::unique_ptr<FileDigest> NewFileDigest(std::string_view algorithm);

class Progress;

// Reads at offsets without a position of its own, as pread does.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Up to buf.size() bytes at off; 0 at the end.
  virtual Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) = 0;
};

// An open file bound to a context. Once the context has ended every call returns its error without
// touching the file, and a call that returns after it ended has its result discarded.
class CtxFile final : public ReaderAt {
 public:
  CtxFile(int fd, std::string path, Ctx ctx) : fd_(fd), path_(std::move(path)), ctx_(std::move(ctx)) {}
  Result<size_t> Read(std::span<uint8_t> buf);
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override;
  // whence: SEEK_SET, SEEK_CUR or SEEK_END.
  Result<int64_t> Seek(int64_t offset, int whence);

 private:
  int fd_;  // not owned
  std::string path_;
  Ctx ctx_;
};

// The window [origin, origin + size) of a ReaderAt, with its own read position.
class SectionReader {
 public:
  SectionReader(ReaderAt& r, int64_t origin, int64_t size) : r_(r), origin_(origin), size_(size) {}
  Result<size_t> Read(std::span<uint8_t> buf);
  // off counts from the origin.
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off);
  Result<int64_t> Seek(int64_t offset, int whence);
  int64_t Size() const { return size_; }

 private:
  ReaderAt& r_;
  int64_t origin_, size_, pos_ = 0;
};

// The digests over a section reader spanning a whole file; bar (may be null) sees the same bytes.
// The whole-file ones start again from the origin; IMOHashReader reads its samples at offsets and,
// with a bar, finishes it on success and stops it on error.
Result<HashBytes> XXHashReader(SectionReader& r, Progress* bar);
Result<HashBytes> MD5HashReader(SectionReader& r, Progress* bar);
Result<HashBytes> HighwayHashReader(SectionReader& r, Progress* bar);
Result<HashBytes> IMOHashReader(SectionReader& r, Progress* bar);

// Lower-case hex SHA-256 of text (64 characters).
std::string SHA256(std::string_view text);

}  // namespace zorv::utils
