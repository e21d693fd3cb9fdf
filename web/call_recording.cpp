// Recordings of a call room: relayed slices written as they arrive into a file in the served
// folder, from the first slice after the source's next "initCodec".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "base/log.hpp"
#include "web/call_recording.hpp"
#include "web/call_room.hpp"

namespace zorv::web {

std::string CallMediaFileName(std::chrono::system_clock::time_point t, std::string_view ext) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // tm counts years from 1900 and months from 0. The fixed widths, with 7 ms written as "007",
  // make names sort by local time.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d_%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
  return std::string(buf) + std::string(ext);
}

std::string CallRecordingExtension(std::string_view codec) {
  std::string lower(codec);
  // tolower is undefined for a negative char, hence the cast.
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("mp4") != std::string::npos ? ".mp4" : ".webm";
}

namespace {

// Closes the file but leaves the entry in the map; callers hold recMu_ and erase it themselves.
// okFmt takes room and name, errFmt also the error text. An entry already closed is skipped
// silently.
void closeEntry(CallRecEntry& e, const std::string& room, const std::string& name, const char* okFmt,
                const char* errFmt) {
  if (!e.file) return;
  int rc = std::fclose(e.file);
  // fclose gives up the FILE even when it fails, so the pointer is cleared before the result is
  // looked at.
  e.file = nullptr;
  if (rc != 0) {
    LOG_DEBUG(fmt::runtime(errFmt), room, name, std::strerror(errno));
  } else {
    LOG_DEBUG(fmt::runtime(okFmt), room, name);
  }
}

// Creates a new file under a name of its own: two starts in one millisecond get "_1", "_2"...
// rather than truncating each other.
Result<std::pair<std::string, std::FILE*>> createUnique(const std::string& folder, const std::string& base,
                                                        const std::string& ext) {
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? base + ext : base + "_" + std::to_string(n) + ext;
    std::string path = folder + "/" + name;
    // O_EXCL makes the test for an existing name and the creation one step, so no existing file is
    // opened or truncated. Only EEXIST leads to the next name; other errors end the search.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Failf("failed to create recording file {}: {}", path, std::strerror(errno));
    }
    // From here the FILE owns the descriptor; only when fdopen fails must it be closed by hand.
    std::FILE* f = ::fdopen(fd, "w+b");
    if (!f) {
      ::close(fd);
      return Failf("failed to create recording file {}: {}", path, std::strerror(errno));
    }
    return std::pair{name, f};
  }
  return Failf("failed to create recording file {}/{}{}: too many files of that name", folder, base, ext);
}

}  // namespace

Result<> VideoCallRoom::startRecording(const std::string& recordPeer, const std::string& sourcePeer,
                                       const std::string& codec, const std::string& folder) {
  std::lock_guard g(recMu_);
  // A peer has at most one recording, so its earlier one is closed first. This happens before the
  // folder is checked and the file created: a start that fails has still ended the old recording.
  for (auto it = recEntries_.begin(); it != recEntries_.end();) {
    if (it->second.recordPeer == recordPeer) {
      closeEntry(it->second, ID, it->first, "Recording replaced: room={} file={}",
                 "Recording close error: room={} file={} err={}");
      it = recEntries_.erase(it);
    } else {
      ++it;
    }
  }
  std::string ext = CallRecordingExtension(codec);
  std::string name = CallMediaFileName(std::chrono::system_clock::now(), "");
  if (folder.empty()) return Fail("webdav root not set");
  auto created = createUnique(folder, name, ext);
  if (!created) return std::unexpected(created.error());
  auto& [fileName, file] = *created;
  // The entry starts as pending, and writeChunk skips it until clearRecPending is called for the
  // source. A file begun in mid-stream would lack the header that players need.
  recEntries_[fileName] = CallRecEntry{file, recordPeer, sourcePeer, true};
  LOG_DEBUG("Recording started: room={} recordPeer={} sourcePeer={} file={}", ID, recordPeer, sourcePeer, fileName);
  return Ok();
}

// One source may feed several recordings, each started by another peer, so the loop does not stop
// at the first match.
void VideoCallRoom::writeChunk(const std::string& sourcePeer, std::string_view data) {
  std::lock_guard g(recMu_);
  for (auto& [name, e] : recEntries_) {
    if (e.sourcePeer != sourcePeer || e.pending || !e.file) continue;
    // Flushing after each slice hands the data to the system at once, so little is lost if the
    // process dies. A failed write is only logged and the recording goes on.
    if (std::fwrite(data.data(), 1, data.size(), e.file) != data.size() || std::fflush(e.file) != 0) {
      LOG_DEBUG("Recording write error: room={} file err={}", ID, std::strerror(errno));
    }
  }
}

void VideoCallRoom::clearRecPending(const std::string& sourcePeer) {
  std::lock_guard g(recMu_);
  for (auto& [name, e] : recEntries_) {
    if (e.sourcePeer == sourcePeer && e.pending) {
      e.pending = false;
      LOG_DEBUG("Recording pending cleared: room={} sourcePeer={} file={}", ID, sourcePeer, name);
    }
  }
}

// Returns the name of the file within the folder. The entry is removed even when closing fails, so
// a second stop reports that there is no recording.
Result<std::string> VideoCallRoom::stopRecording(const std::string& recordPeer) {
  std::lock_guard g(recMu_);
  for (auto it = recEntries_.begin(); it != recEntries_.end(); ++it) {
    if (it->second.recordPeer != recordPeer) continue;
    // Copied because erase destroys the key, just as errno is saved below before erase or logging
    // can change it.
    std::string name = it->first;
    int rc = it->second.file ? std::fclose(it->second.file) : 0;
    int err = errno;
    recEntries_.erase(it);
    if (rc != 0) {
      LOG_DEBUG("Recording close error: room={} peer={} file={} err={}", ID, recordPeer, name, std::strerror(err));
      return Failf("close {}: {}", name, std::strerror(err));
    }
    LOG_DEBUG("Recording stopped: room={} peer={} file={}", ID, recordPeer, name);
    return name;
  }
  return Failf("no recording for peer {}", recordPeer);
}

void VideoCallRoom::closePeerRecordings(const std::string& peer) {
  std::lock_guard g(recMu_);
  for (auto it = recEntries_.begin(); it != recEntries_.end();) {
    // A leaving peer ends the recordings made of it and also those it had started of others.
    if (it->second.sourcePeer == peer || it->second.recordPeer == peer) {
      // The peer is put into the room's place of the format, so the shared two-part message names
      // both.
      std::string tag = ID + " peer=" + peer;
      closeEntry(it->second, tag, it->first, "Recording closed on peer disconnect: room={} file={}",
                 "Recording close error on peer disconnect: room={} file={} err={}");
      it = recEntries_.erase(it);
    } else {
      ++it;
    }
  }
}

void VideoCallRoom::closeAllRecordings() {
  std::lock_guard g(recMu_);
  for (auto& [name, e] : recEntries_) {
    closeEntry(e, ID, name, "Recording closed on cleanup: room={} file={}",
               "Recording close error on cleanup: room={} file={} err={}");
  }
  // Cleared only after the loop, as erasing inside it would invalidate the iteration.
  recEntries_.clear();
}

}  // namespace zorv::web
