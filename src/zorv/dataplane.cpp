// The chunk data plane: the sender's workers read their share of the current file with positional
// reads, compress and encrypt each chunk and write it on their own data connection; the receiver's
// workers decrypt and inflate in parallel and write each chunk at its offset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "base/aligned.hpp"
#include "base/log.hpp"
#include "base/system.hpp"
#include "comm/comm.hpp"
#include "comm/frame_reader.hpp"
#include "compress/compress.hpp"
#include "crypt/crypt.hpp"
#include "net/net.hpp"
#include "zorv/chunks.hpp"
#include "zorv/client.hpp"
#include "zorv/landing_hash.hpp"
#include "zorv/received_paths.hpp"
#include "zorv/session_util.hpp"
#include "zorv/throttle.hpp"
#include "zorv/wire.hpp"

namespace zorv {

// What the workers of one file share: its handle and its request, fixed when the file starts.
struct SendFileState {
  Fd fd;
  int64_t size = 0;
  std::string path;
  std::string announced;  // the name the receiver knows: texts for the peer never show our own folders
  bool wholeFile = true;
  std::mutex mu;
  std::unordered_set<int64_t> wanted;  // this file's request; a later file never touches it
  size_t workers = 1;
  Bytes key;
  std::atomic<size_t> finished{0};
  const Bytes* presealed = nullptr;  // the one chunk of a small file, read and sealed ahead
};

namespace {

constexpr std::chrono::seconds kPeerWordWait{2};

// Where a chunk's data starts in a worker's buffer: a cache line in, with room before it for the
// chunk's offset and a stored block's header.
constexpr size_t kLead = 64;
static_assert(kLead >= 8 + compress::kStoredHeader);

void putLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t getLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

void Client::joinFileWorkers() { fileWorkers_.Stop(); }

Result<> Client::senderStartFile() {
  // Only the first file needs the list: copying it for every file cost O(files²) on a large folder.
  if (!bar_.FirstSendShown()) bar_.FirstSend(externalIPConnected_, FilesToTransfer(), !options_.SendingText);
  // The previous file's workers have sent everything the receiver wanted; let them finish first.
  fileWorkers_.Wait();
  const int idx = currentNum_.load();
  FileInfo f;
  {
    std::lock_guard lock(pubMu_);
    f = files_.at(static_cast<size_t>(idx));
  }
  step4_ = true;
  setBar(f);
  totalSent_ = 0;
  {
    std::vector<int64_t> chunks = current_.Chunks();
    fileHad_ = chunks.empty() ? 0 : f.Size - ChunkBytes(chunks, f.Size);
  }
  auto st = std::make_shared<SendFileState>();
  st->path = JoinSourcePath(f.FolderSource, f.Name);
  st->announced = AnnouncedPath(f);
  st->size = f.Size;
  std::tie(st->wholeFile, st->wanted) = current_.Wanted();
  // The chunk read and sealed while the request was on its way, when it is the one asked for.
  std::optional<PreparedChunk> ahead = std::exchange(preparedChunk_, std::nullopt);
  if (ahead && (ahead->index != idx || ahead->size != f.Size || !st->wholeFile || limiter_)) ahead.reset();
  if (!ahead) st->fd = TRY(sys::Open(st->path, O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (ahead) {
    info.st_size = ahead->size;  // checked when it was read
  } else if (::fstat(st->fd.get(), &info) != 0) {
    return Failf("stat {}: {}", st->path, std::strerror(errno));
  }
  if (info.st_size != f.Size) {
    // Sending would never complete on the other side: say so to both.
    constexpr std::string_view what = "'{}' changed size since it was hashed ({} bytes, now {})";
    const auto now = static_cast<int64_t>(info.st_size);
    sendErrorText(fmt::format("{}: {}", kRefusingFiles, fmt::format(what, st->announced, f.Size, now)));
    return Failf(what, st->path, f.Size, now);
  }
  st->workers = std::max<size_t>(numData_, 1);
  st->key = Key();
  numfinished_ = 0;
  coding_.Restart(compress::CodingChoice::Clock::now());
  if (st->size <= kChunkSize && !limiter_) {
    // One chunk: only the first worker would send anything. It goes out from here, without waking
    // the pool for it (whose last job has ended, see above); the frame and its connection are the
    // same.
    st->finished = st->workers - 1;
    numfinished_ = static_cast<int>(st->workers - 1);
    if (ahead) st->presealed = &ahead->sealed;
    guarded([&] { sendData(0, st, true); });
    return Ok();
  }
  fileWorkers_.Run(st->workers, [this, st](size_t i) { guarded([&] { sendData(i, st); }); });
  return Ok();
}

std::span<const uint8_t> Client::packChunk(uint8_t* head, size_t len, Bytes& packed) {
  if (options_.NoCompress) return {head, len};
  if (!coding_.Code()) return compress::StoreChunk(head, len);
  const auto started = compress::CodingChoice::Clock::now();
  auto payload = compress::CompressChunk(head, len, packed);
  // Only chunks that were coded tell the coding speed; a stored one was judged not worth it.
  if (payload.data() != head - compress::kStoredHeader) {
    coding_.Coded(len, compress::CodingChoice::Clock::now() - started);
  }
  return payload;
}

void Client::sendData(size_t worker, std::shared_ptr<SendFileState> st, bool onSessionThread) {
  const size_t n = st->workers;
  ConnPtr c = conn(worker + 1);
  // One set of buffers per worker thread, reused for every chunk of every file. The chunk is read
  // to a cache-line boundary (kLead) behind its 8-byte offset, and in front of that is room for a
  // stored block's header: a chunk that coding would not shrink is sealed where it was read.
  thread_local AlignedBuffer plain(kLead + static_cast<size_t>(kChunkSize));
  thread_local Bytes packed;
  thread_local Bytes sealed;
  auto finishStep = [&] {
    LOG_DEBUG("finished with {}", worker);
    numfinished_++;
    if (++st->finished == st->workers) {
      std::lock_guard lock(st->mu);
      LOG_DEBUG("closing file");
      if (auto r = sys::Close(st->fd, st->path); !r) LOG_ERROR("error closing file: {}", r.error());
    }
  };
  if (!c) {
    fault(fmt::format("no data connection {}", worker));
    finishStep();
    return;
  }
  int64_t pos = 0;
  for (uint64_t k = 0; pos < st->size; ++k, pos += kChunkSize) {
    if (auto e = ctx_->Err()) {
      LOG_TRACE("stopping send {}: {}", worker, *e);
      break;
    }
    if (k % n != worker) continue;
    const int64_t want = std::min<int64_t>(kChunkSize, st->size - pos);
    bool send = st->wholeFile;
    if (!send) {
      std::lock_guard lock(st->mu);
      send = st->wanted.erase(pos) > 0;
    }
    if (limiter_) {
      auto delay = limiter_->Reserve(want);
      if (delay > std::chrono::nanoseconds::zero()) {
        LOG_DEBUG("Limiting Upload for {}", std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count());
        if (ctx_->WaitFor(delay)) break;
      }
    }
    if (!send) continue;  // unrequested chunks are stepped over without reading them
    // The one chunk of a small file may have been read and sealed while its request was on its way.
    const Bytes* frame = &sealed;
    int64_t got = want;
    if (st->presealed && pos == 0) {
      frame = st->presealed;
    } else {
      got = 0;
      while (got < want) {
        ssize_t r = ::pread(st->fd.get(), plain.data() + kLead + got, static_cast<size_t>(want - got), pos + got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          fault(fmt::format("read {}: {}", st->path, std::strerror(errno)));
          finishStep();
          return;
        }
        if (r == 0) break;
        got += r;
      }
      if (got < want) {
        constexpr std::string_view what = "'{}' changed size while it was sent";
        sendErrorText(fmt::format("{}: {}", kRefusingFiles, fmt::format(what, st->announced)));
        fault(fmt::format(what, st->path));
        finishStep();
        return;
      }
      uint8_t* head = plain.data() + kLead - 8;
      putLE64(head, static_cast<uint64_t>(pos));
      if (auto sealedOk = crypt::EncryptInto(packChunk(head, static_cast<size_t>(8 + got), packed), st->key, sealed);
          !sealedOk) {
        fault(sealedOk.error().text());
        finishStep();
        return;
      }
    }
    if (auto w = WriteFrame(*c, *frame); !w) {
      // A receiver that gives up says why on the control connection and closes its data
      // connections, in an order the relay does not keep: its word gets a moment to arrive, so
      // that it, not the broken pipe it causes, becomes the transfer's error. The session thread
      // reads that word, so it does not wait itself.
      std::string why = w.error().text();
      if (onSessionThread) {
        spawn([this, why] {
          if (!ctx_->WaitFor(kPeerWordWait)) fault(why);
        });
      } else if (!ctx_->WaitFor(kPeerWordWait)) {
        fault(why);
      }
      finishStep();
      return;
    }
    if (!options_.NoCompress) {
      coding_.Sent(8 + static_cast<size_t>(got), compress::CodingChoice::Clock::now());
    }
    bar_.Add(got);
    totalSent_ += got;
  }
  finishStep();
}

void Client::watchSendQueues() {
  struct Watch {
    uint64_t taken = 0;
    std::chrono::steady_clock::time_point since{};
  };
  std::array<Watch, kMaxDataConnections + 1> watch{};
  constexpr auto kLook = std::chrono::milliseconds(500);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t slot = 0; slot < watch.size(); ++slot) {
      ConnPtr c = conn(slot);
      auto state = c && c->Connection() ? c->Connection()->SendState() : std::nullopt;
      Watch& w = watch[slot];
      if (!state || state->queued == 0 || state->taken != w.taken || w.since == std::chrono::steady_clock::time_point{}) {
        w.taken = state ? state->taken : 0;
        w.since = now;
        continue;
      }
      // The same limit as a receiver's for a chunk's payload: a relay that stopped, or a receiver
      // whose link went down, otherwise keeps this side waiting for as long as it runs.
      if (now - w.since >= c->PayloadDeadline()) {
        fault(fmt::format("transfer stalled: connection {} took no data for {}; run the transfer again to resume",
                          slot, comm::DurationText(c->PayloadDeadline())));
        return;
      }
    }
    if (ctx_->WaitFor(kLook)) return;
  }
}

void Client::senderPrepareNext() {
  if (preparedChunk_ || !options_.IsSender || limiter_ || !step2_.load()) return;
  const int idx = lastRequested_ + 1;
  FileInfo f;
  {
    std::lock_guard lock(pubMu_);
    if (idx < 0 || idx >= static_cast<int>(files_.size())) return;
    f = files_[static_cast<size_t>(idx)];
  }
  if (f.Size <= 0 || f.Size > kChunkSize || !f.Symlink.empty() || (f.Mode & mode::kType) != 0) return;
  const Bytes key = Key();
  if (key.empty()) return;
  const std::string path = JoinSourcePath(f.FolderSource, f.Name);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // Anything unusual is left to the start of the file, which says what is wrong.
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_size != f.Size) return;
  thread_local AlignedBuffer plain(kLead + static_cast<size_t>(kChunkSize));
  thread_local Bytes packed;
  const auto want = static_cast<size_t>(f.Size);
  size_t got = 0;
  while (got < want) {
    ssize_t r = ::pread(fd.get(), plain.data() + kLead + got, want - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    got += static_cast<size_t>(r);
  }
  uint8_t* head = plain.data() + kLead - 8;
  putLE64(head, 0);
  PreparedChunk out;
  out.index = idx;
  out.size = f.Size;
  if (!crypt::EncryptInto(packChunk(head, 8 + got, packed), key, out.sealed)) return;
  preparedChunk_ = std::move(out);
}

void Client::receiveData(size_t worker) {
  ConnPtr c = conn(worker + 1);
  if (!c) return;
  const Bytes key = Key();
  // Reused: one allocation per worker, not per chunk. The frame's bytes live in the reader's
  // buffer until its next call, by which time they have been opened into `opened`, placed so
  // that a chunk's data (behind its offset, and a stored block's header when compressed) starts
  // on a cache line: the kernel's copy into the file runs at full speed from there.
  comm::FrameReader& reader = c->Frames();
  AlignedBuffer opened(kLead + static_cast<size_t>(kChunkSize) + 1024);
  Bytes inflated;
  inflated.reserve(8 + static_cast<size_t>(kChunkSize) + 1024);
  bool toStdout = false;  // read with the other options of the file list, for each chunk
  CurrentFile::ChunkHooks hooks;
  hooks.cancelled = [this] { return ctx_->Done(); };
  hooks.stopped = [this](const std::string&) {
    LOG_TRACE("stopping: {}", ctx_->Err().value_or(Error("context canceled")));
    LOG_TRACE("sending close-sender");
    SessionMessage m;
    m.Type = "close-sender";
    if (auto r = sendMessage(0, m); !r) LOG_TRACE("sending close-sender: {}", r.error());
  };
  hooks.counted = [this](int64_t n) {
    bar_.Add(n);
    ++chunksReceived_;
    return totalSent_ += n;
  };
  hooks.complete = [this, &toStdout](const std::string& path) -> Result<> {
    if (toStdout) {
      int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (in >= 0) {
        char buf[65536];
        ssize_t r;
        while ((r = ::read(in, buf, sizeof buf)) > 0) console().Output(std::string_view(buf, static_cast<size_t>(r)));
        ::close(in);
      }
    }
    // "close-sender" goes with the request for the next file (landedOnWorker).
    return Ok();
  };
  for (;;) {
    auto frame = reader.Next();
    if (frame && frame->size() == 1 && (*frame)[0] == 0x01) {
      LOG_TRACE("got ping");
      continue;
    }
    if (!frame) {
      // A chunk that stopped arriving halfway leaves this connection out of step for good: the
      // file can never complete, so the whole transfer ends (and tells the sender) instead of
      // waiting for ever. A connection that simply ended is the session's end, reported there.
      if (frame.error().contains(net::kTimeout) && !ctx_->Done()) {
        fault(fmt::format("transfer stalled: no data on connection {} for {}: {}", worker + 1,
                          comm::DurationText(c->PayloadDeadline()), frame.error()));
      }
      return;
    }
    // The file list (read on the session thread) sets these while the workers already run.
    bool noCompress = false;
    {
      std::lock_guard optionsLock(pubMu_);
      noCompress = options_.NoCompress;
      toStdout = options_.Stdout || options_.SendingText;
    }
    const size_t lead = kLead - 8 - (noCompress ? 0 : compress::kStoredHeader);
    const size_t openedSize = crypt::OpenedSize(frame->size());
    opened.Reserve(lead + openedSize);
    const std::span<uint8_t> plain(opened.data() + lead, openedSize);
    if (auto r = crypt::DecryptTo(*frame, key, plain); !r) {
      fault(r.error().text());
      return;
    }
    std::span<const uint8_t> chunk = plain;
    if (!noCompress) {
      if (auto stored = compress::StoredBlock(plain)) {
        chunk = *stored;
      } else {
        inflated.clear();
        compress::DecompressTo(plain, inflated);
        chunk = inflated;
      }
    }
    if (chunk.size() < 8) {
      fault(fmt::format("chunk of {} bytes is too short", chunk.size()));
      return;
    }
    const uint64_t offset = getLE64(chunk.data());
    const size_t len = chunk.size() - 8;
    auto landing = current_.Write(offset, chunk.subspan(8), hooks);
    switch (landing.what) {
      case CurrentFile::Landed::NoFile:
        LOG_TRACE("was closed {}", worker);
        // After a cancellation the file is closed by whoever saw it first; that is no fault.
        if (ctx_->Done()) return;
        fault(fmt::format("a chunk arrived while no file was being received (offset {})", offset));
        return;
      case CurrentFile::Landed::Stopped:
        return;
      case CurrentFile::Landed::Beyond:
        fault(fmt::format("chunk at offset {} of {} bytes lies beyond the {} bytes of '{}'", offset, len, landing.size,
                          landing.path));
        return;
      case CurrentFile::Landed::WriteFailed:
        fault(fmt::format("write {}: {}", landing.path, std::strerror(landing.error)));
        return;
      case CurrentFile::Landed::Written:
        break;
      case CurrentFile::Landed::Complete:
        if (landing.failure) {
          fault(landing.failure->text());
          return;
        }
        landedOnWorker(landing.request);
        break;
    }
  }
}

// ----- progress

void Client::setBar(const FileInfo& f) {
  int64_t done = 0;
  if (const auto chunks = current_.Chunks(); !chunks.empty()) {
    // A requested last chunk is short when the size is not a whole number of chunks: counted
    // in full, the bar would end below 100%.
    int64_t todo = 0;
    for (int64_t offset : chunks) todo += std::clamp<int64_t>(f.Size - offset, 0, kChunkSize);
    LOG_DEBUG("{} {} {}", f.Size, todo, f.Size - todo);
    done = f.Size - todo;
  }
  bar_.StartFile(f, options_.IsSender, !options_.SendingText, done);
}

}  // namespace zorv
