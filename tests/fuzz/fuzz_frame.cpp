// The frame readers on a real socket: the input is everything a peer sends before it hangs up.
// Every frame the relay-side reader (Comm::Read) returns must be exactly the bytes on the wire, and
// the stream must end with a reason that matches what is left. The session's reader with a start
// limit (ReadFrameWithin) must return the very same frames from the same stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "comm/comm.hpp"
#include "fuzz_common.hpp"
#include "net/net.hpp"
#include "zorv/wire.hpp"

using namespace zorv;
using Frames = std::vector<std::vector<uint8_t>>;
using ReadFn = std::function<Result<std::vector<uint8_t>>(comm::Comm&)>;

namespace {

// Feeds the input through a socket pair and reads frames until the first error.
Frames readAll(const uint8_t* data, size_t size, const ReadFn& read, Error& end) {
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  // The peer writes from its own thread so that inputs larger than the socket buffer still flow.
  std::thread peer([fd = fds[1], data, size] {
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  auto c = comm::New(std::make_shared<net::TcpConn>(fds[0]));
  Frames frames;
  for (;;) {
    auto frame = read(*c);
    if (!frame) {
      end = frame.error();
      break;
    }
    frames.push_back(std::move(*frame));
  }
  c->Close();
  peer.join();
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Error end;
  const Frames frames = readAll(data, size, [](comm::Comm& c) { return c.Read(); }, end);

  size_t off = 0;
  for (const auto& frame : frames) {
    FUZZ_CHECK(size - off >= comm::kHeaderSize + frame.size());
    FUZZ_CHECK(std::memcmp(data + off, "zorv", 4) == 0);
    const uint8_t* h = data + off + 4;
    const uint32_t len = uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
    FUZZ_CHECK(len == frame.size());
    FUZZ_CHECK(frame.empty() || std::memcmp(data + off + comm::kHeaderSize, frame.data(), len) == 0);
    off += comm::kHeaderSize + len;
  }
  const size_t left = size - off;
  if (end.is(net::kEOF)) {
    // The peer hung up before any byte of a read: between frames, after the magic, or after a
    // whole header of a non-empty frame.
    FUZZ_CHECK(left == 0 || left == 4 || left == comm::kHeaderSize);
  } else if (end.is(net::kUnexpectedEOF)) {
    FUZZ_CHECK(left > 0);
  } else if (end.contains("initial bytes are not magic")) {
    FUZZ_CHECK(left >= 4 && std::memcmp(data + off, "zorv", 4) != 0);
  } else if (end.contains("message too large")) {
    FUZZ_CHECK(left >= comm::kHeaderSize);
  } else {
    fuzz::Broken(end.text().c_str(), __FILE__, __LINE__);
  }

  // The limit only bounds the wait for a frame to begin; the peer has hung up, so none is reached.
  Error sessionEnd;
  const Frames session = readAll(
      data, size, [](comm::Comm& c) { return ReadFrameWithin(c, std::chrono::seconds(30)); }, sessionEnd);
  FUZZ_CHECK(session == frames);
  return 0;
}
