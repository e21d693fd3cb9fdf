// The file a session is moving now and the chunks asked for, with the lock that guards them: on
// the receiver the open handle, the counts that decide when the file is complete and the hash that
// follows it as it lands; on the sender the request set its workers take chunks from. The
// receiver's data workers write their chunks side by side (the handle is held open by a shared
// lock that opening, closing and completing the file take exclusively); the landing hash and the
// counts are taken one chunk at a time, each under its own short lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"

namespace zorv {

class LandingHash;

class CurrentFile {
 public:
  CurrentFile();
  ~CurrentFile();
  CurrentFile(const CurrentFile&) = delete;
  CurrentFile& operator=(const CurrentFile&) = delete;

  // Both sides: the chunk range list of the request and its offsets (both empty: the whole file).
  std::vector<int64_t> Ranges() const;
  std::vector<int64_t> Chunks() const;

  // Sender: the request of "recipientready"; the request set is rebuilt from chunks.
  void SetRequested(std::vector<int64_t> ranges, std::vector<int64_t> chunks);
  // Sender: what the workers of a file that starts now send: every chunk (true), or the set.
  std::pair<bool, std::unordered_set<int64_t>> Wanted() const;

  // Receiver: fd (owned from now on) becomes the file being written, in place of the last one,
  // with its request; the counts start again. hash, when given, follows the file as it lands.
  void Open(int fd, std::string path, int64_t size, std::vector<int64_t> ranges, int index,
            std::unique_ptr<LandingHash> hash);
  // Receiver: closes the file if it is open.
  void Close();
  // Receiver: the number of requests so far, the last one being the current file's.
  uint64_t Request() const;
  // Receiver: chunks written into the current file.
  int64_t ChunksWritten() const { return chunksWritten_.load(); }
  // Receiver: the hash of file index as it landed, once; none when it was not computed.
  std::optional<std::vector<uint8_t>> TakeLandedHash(int index);

  // What a chunk given to Write came to.
  enum class Landed {
    NoFile,       // no file is open (or it is already complete): nothing written
    Stopped,      // the session is cancelled: the file was closed, stopped() has run
    Beyond,       // offset and length reach past the file's size: nothing written
    WriteFailed,  // the write failed (error: errno); a part written is taken back
    Written,
    Complete,     // the last chunk: the file was closed and complete() has run
  };
  struct Landing {
    Landed what = Landed::NoFile;
    std::string path;
    int64_t size = 0;
    int error = 0;
    uint64_t request = 0;          // the request the file was written for
    std::optional<Error> failure;  // complete()'s failure
  };
  // The steps of Write that belong to the caller; each runs under the state lock, one at a time.
  struct ChunkHooks {
    std::function<bool()> cancelled;                      // before writing
    std::function<void(const std::string&)> stopped;      // after closing on cancellation
    std::function<int64_t(int64_t)> counted;              // after writing n bytes: the file's total
    std::function<Result<>(const std::string&)> complete;  // after closing a complete file
  };
  // Receiver: writes one chunk of a data worker at offset.
  Landing Write(uint64_t offset, std::span<const uint8_t> data, const ChunkHooks& hooks);

 private:
  void closeLocked();
  // Closes the file of out's request on cancellation, unless another worker already did.
  Landing stop(Landing out, const ChunkHooks& hooks);

  std::shared_mutex handleMu_;  // shared: a write in flight on fd_; exclusive: fd_ changes
  std::mutex hashMu_;           // orders the chunks given to landing_
  mutable std::mutex mu_;       // the state below
  std::vector<int64_t> ranges_;
  std::vector<int64_t> chunks_;
  std::unordered_set<int64_t> wanted_;  // sender
  int fd_ = -1;                         // receiver, from here on
  bool closed_ = true;
  std::string path_;
  int64_t size_ = 0;
  std::atomic<int64_t> chunksWritten_{0};
  uint64_t request_ = 0;
  std::unique_ptr<LandingHash> landing_;
  int landedIndex_ = -1;
  int index_ = -1;
  std::optional<std::vector<uint8_t>> landed_;
};

}  // namespace zorv
