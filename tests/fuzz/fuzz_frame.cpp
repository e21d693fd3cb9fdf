// The frame reader on a real socket: the input is everything a peer sends before it hangs up.
// Every frame read must be exactly the bytes on the wire, and the stream must end with a reason
// that matches what is left.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "comm/comm.hpp"
#include "fuzz_common.hpp"
#include "net/net.hpp"

using namespace zorv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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

  size_t off = 0;
  for (;;) {
    auto frame = c->Read();
    if (!frame) {
      const Error& e = frame.error();
      const size_t left = size - off;
      if (e.is(net::kEOF)) {
        // The peer hung up before any byte of a read: between frames, after the magic, or
        // after a whole header of a non-empty frame.
        FUZZ_CHECK(left == 0 || left == 4 || left == comm::kHeaderSize);
      } else if (e.is(net::kUnexpectedEOF)) {
        FUZZ_CHECK(left > 0);
      } else if (e.contains("initial bytes are not magic")) {
        FUZZ_CHECK(left >= 4 && std::memcmp(data + off, "zorv", 4) != 0);
      } else if (e.contains("message too large")) {
        FUZZ_CHECK(left >= comm::kHeaderSize);
      } else {
        fuzz::Broken(e.text().c_str(), __FILE__, __LINE__);
      }
      break;
    }
    FUZZ_CHECK(size - off >= comm::kHeaderSize + frame->size());
    FUZZ_CHECK(std::memcmp(data + off, "zorv", 4) == 0);
    const uint8_t* h = data + off + 4;
    const uint32_t len = uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
    FUZZ_CHECK(len == frame->size());
    FUZZ_CHECK(frame->empty() || std::memcmp(data + off + comm::kHeaderSize, frame->data(), len) == 0);
    off += comm::kHeaderSize + len;
  }
  c->Close();
  peer.join();
  return 0;
}
