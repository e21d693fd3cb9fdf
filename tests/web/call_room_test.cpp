// The call room's slice buffer, the replay to a newcomer, the other-peer choice and recording
// names; the relay itself is tested end to end (test_call_relay.py).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "web/call_api.hpp"
#include "web/call_recording.hpp"
#include "web/call_room.hpp"

namespace zorv::web {
namespace {

// Adding 350 slices drops the oldest 50, so indices 50 to 349 remain and position no longer equals
// index. The bound given to getChunksAfter is exclusive: after 347 come 348 and 349, and -1 asks
// for everything kept.
TEST(CallRoom, SliceBufferKeepsTheLast300WithRunningIndices) {
  VideoCallRoom room("r");
  // A peer without slices reports -1, the same value that asks getChunksAfter for everything.
  EXPECT_EQ(room.getLastIndex("host"), -1);
  for (int i = 0; i < 350; ++i) EXPECT_EQ(room.addChunk("host", std::to_string(i)), i);
  EXPECT_EQ(room.getLastIndex("host"), 349);
  auto all = room.getChunksAfter("host", -1);
  ASSERT_EQ(all.size(), kCallChunksPerPeer);
  EXPECT_EQ(all.front().Index, 50);
  EXPECT_EQ(all.front().Data, "50");
  EXPECT_EQ(room.getChunksAfter("host", 347).size(), 2u);
  EXPECT_TRUE(room.getChunksAfter("host", 349).empty());
  EXPECT_TRUE(room.getChunksAfter("guest", -1).empty());
  // Clearing also restarts the numbering, so the next slice is 0 and an index remembered from
  // before no longer fits.
  room.clearAllChunks();
  EXPECT_EQ(room.getLastIndex("host"), -1);
  EXPECT_EQ(room.addChunk("host", "again"), 0);
}

// Checks the second limit, on bytes, which applies alongside the limit on the number of slices.
// Large slices reach it first.
TEST(CallRoom, SliceBufferStaysWithinItsBytesPerPeer) {
  VideoCallRoom room("r");
  const size_t slice = 50 << 10;  // what a call page sends every 100 ms at a high bit rate
  for (int i = 0; i < 300; ++i) room.addChunk("host", std::string(slice, char('a' + i % 26)));
  room.addChunk("guest", "small");
  auto kept = room.getChunksAfter("host", -1);
  size_t bytes = 0;
  for (auto& c : kept) bytes += c.Data.size();
  EXPECT_LE(bytes, kCallBytesPerPeer);
  // Adding one more slice of the same size would pass the bound, so the buffer is as full as it
  // can be.
  EXPECT_GT(bytes + slice, kCallBytesPerPeer) << "no more is dropped than the bound needs";
  EXPECT_EQ(kept.back().Index, 299) << "the newest slices are the ones kept";
  // The kept slices form one unbroken run up to 299: if 100 were kept, the first would be 200.
  EXPECT_EQ(kept.front().Index, int64_t(300 - kept.size()));
  EXPECT_EQ(room.getLastIndex("host"), 299);
  EXPECT_EQ(room.getChunksAfter("guest", -1).size(), 1u) << "each peer has a bound of its own";

  // A slice larger than the whole bound still stays, alone, until the next one comes.
  room.addChunk("host", std::string(kCallBytesPerPeer + 1, 'z'));
  ASSERT_EQ(room.getChunksAfter("host", -1).size(), 1u);
  // The small slice pushes the oversized one out, because the two together exceed the bound.
  room.addChunk("host", "next");
  auto after = room.getChunksAfter("host", -1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.front().Data, "next");

  // Clearing forgets the bytes as well as the slices.
  room.clearAllChunks();
  // These slices come to only 3000 bytes, so the limit on their number is the one that applies.
  for (int i = 0; i < 300; ++i) room.addChunk("host", std::string(10, 'x'));
  EXPECT_EQ(room.getChunksAfter("host", -1).size(), kCallChunksPerPeer);
}

// The name passed in is the peer whose slices are replayed, not the one who receives them. With 25
// slices all are returned; with 100 only the last 40 are, h60 to h99.
TEST(CallRoom, ReplayGivesTheOtherPeersLast40OldestFirst) {
  VideoCallRoom room("r");
  EXPECT_TRUE(CallReplaySlices(room, "host").empty());
  for (int i = 0; i < 25; ++i) room.addChunk("host", "h" + std::to_string(i));
  auto few = CallReplaySlices(room, "host");
  ASSERT_EQ(few.size(), 25u);
  EXPECT_EQ(few.front(), "h0");
  for (int i = 25; i < 100; ++i) room.addChunk("host", "h" + std::to_string(i));
  // The guest's slice must not appear among the host's.
  room.addChunk("guest", "g0");
  auto last = CallReplaySlices(room, "host");
  ASSERT_EQ(last.size(), kCallReplayChunks);
  EXPECT_EQ(last.front(), "h60");
  EXPECT_EQ(last.back(), "h99");
}

// With no slices in the room the answer is the fixed pairing of host and guest, and an unknown
// name gets host. Once alice has sent a slice she is known to the room and takes precedence over
// the default for host.
TEST(CallRoom, OtherPeerIsTheOtherNameOrTheDefaultPairing) {
  VideoCallRoom room("r");
  EXPECT_EQ(room.getRemotePeer("host"), "guest");
  EXPECT_EQ(room.getRemotePeer("guest"), "host");
  EXPECT_EQ(room.getRemotePeer("anyone"), "host");
  room.addChunk("alice", "x");
  EXPECT_EQ(room.getRemotePeer("host"), "alice");
}

// The type before the semicolon decides the extension, whatever its case, and an empty codec falls
// back to .webm.
TEST(CallRecording, NamesAndExtensions) {
  struct Case {
    const char* codec;
    const char* ext;
  } cases[] = {{"video/mp4;codecs=avc1.42E01E", ".mp4"}, {"VIDEO/MP4", ".mp4"}, {"audio/mp4;codecs=mp4a.40.2", ".mp4"},
               {"video/webm;codecs=vp8,opus", ".webm"}, {"", ".webm"}};
  for (auto& c : cases) EXPECT_EQ(CallRecordingExtension(c.codec), c.ext) << c.codec;
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so month 0 appears as 01 in the name.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // Minus one lets mktime work out whether daylight saving applies. It reads the fields as local
  // time, so the expected name is in local time too.
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(7);
  EXPECT_EQ(CallMediaFileName(t, ".png"), "20260102_030405_007.png");
}

// The first argument of startRecording is the key stopRecording later uses; the second is the peer
// whose slices are written. Here twenty recordings share the source "src", so a single writeChunk
// reaches them all.
TEST(CallRecording, StartsInOneMillisecondKeepApartAndPendingSlicesAreNotWritten) {
  auto dir = std::filesystem::temp_directory_path() / ("zorv-call-rec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    VideoCallRoom room("r");
    EXPECT_EQ(room.startRecording("host", "host", "", "").error().text(), "webdav root not set");
    // Many starts in a row for different peers: every file is its own, none truncated.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(room.startRecording("p" + std::to_string(i), "src", "", dir.string()));
    room.writeChunk("src", "pending");
    // What arrived before this call is dropped, and what arrives after it is written, so the files
    // hold "data" alone.
    room.clearRecPending("src");
    room.writeChunk("src", "data");
    room.writeChunk("other", "not ours");
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
      auto n = room.stopRecording("p" + std::to_string(i));
      ASSERT_TRUE(n) << n.error().text();
      names.insert(*n);
    }
    // The set merges equal names, so two recordings sharing a file would bring the count below 20.
    EXPECT_EQ(names.size(), 20u);
    for (auto& n : names) {
      std::ifstream in(dir / n, std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(body, "data") << n;
      struct stat st{};
      ASSERT_EQ(::stat((dir / n).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    // Stopping removes the recording, so a second stop for the same peer is an error.
    EXPECT_EQ(room.stopRecording("p0").error().text(), "no recording for peer p0");
  }
  std::filesystem::remove_all(dir);
}

// PATH and the working directory belong to the whole process, so both are saved first and put back
// at the end.
TEST(CallRemux, FfmpegIsFoundOnlyInAbsolutePathEntries) {
  auto dir = std::filesystem::temp_directory_path() / ("zorv-call-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bin");
  {
    std::ofstream(dir / "bin" / "ffmpeg") << "#!/bin/sh\n";
  }
  std::filesystem::permissions(dir / "bin" / "ffmpeg", std::filesystem::perms::owner_all);
  // Copied into a string because the pointer from getenv may not outlive the setenv calls below.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  auto cwd = std::filesystem::current_path();
  // From here the relative entry "bin" really does lead to an executable ffmpeg, so an empty
  // result shows that the entry was skipped, not that nothing was there.
  std::filesystem::current_path(dir);
  ::setenv("PATH", "bin::.", 1);
  EXPECT_EQ(FindFfmpeg(), "");
  ::setenv("PATH", ("bin:" + (dir / "bin").string()).c_str(), 1);
  // A relative entry is passed over without ending the search, so the absolute one after it is
  // still found.
  EXPECT_EQ(FindFfmpeg(), (dir / "bin" / "ffmpeg").string());
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}

// The first of two equal keys wins, a plus sign becomes a space, and "roomy" does not match
// "room". An absent key and a key without a value both give an empty string, so callers cannot
// tell them apart.
TEST(CallApi, QueryValuesAreDecodedAndTheFirstCounts) {
  EXPECT_EQ(CallQueryValue("/api/call/ws?room=a%20b&peer=host&room=x", "room"), "a b");
  EXPECT_EQ(CallQueryValue("/api/call/ws?peer=gu+est", "peer"), "gu est");
  EXPECT_EQ(CallQueryValue("/api/call/ws?roomy=1", "room"), "");
  EXPECT_EQ(CallQueryValue("/api/call/ws", "room"), "");
  EXPECT_EQ(CallQueryValue("/api/call/ws?room", "room"), "");
}

}  // namespace
}  // namespace zorv::web
