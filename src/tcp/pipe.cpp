// Copying bytes between the two clients of a full room. One thread per direction, each doing a
// blocking read and then a blocking write: a receiver that reads slowly slows its sender down
// and nothing queues up in between.
#include <atomic>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "tcp/relay.hpp"

namespace zorv::tcp {
namespace {

inline constexpr size_t kChunk = 65536;

int64_t nowNanos() { return Clock::now().time_since_epoch().count(); }

// Copies from -> to until either side fails or the pair has been idle (no byte in either
// direction) for idle; then closes both, which also ends the opposite direction.
// limited: from waits in the socket for at most idle (see pipe).
void copy(const net::Conn& from, const net::Conn& to, int channel, std::atomic<int64_t>& lastActive,
          std::chrono::nanoseconds idle, bool limited) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    if (limited) {
      from->SetReadDeadline(Clock::time_point{});
    } else {
      from->SetReadDeadline(Clock::time_point(Clock::duration(lastActive.load())) + idle);
    }
    auto n = from->Read(buf);
    if (!n) {
      // Quiet here, but the other direction may have carried data meanwhile.
      if (n.error().is(net::kTimeout) && nowNanos() - lastActive.load() < idle.count()) continue;
      LOG_DEBUG("{}", n.error());
      break;
    }
    lastActive.store(nowNanos());
    // A peer that takes no byte for the whole idle time is as gone as a silent one.
    to->SetWriteDeadline(Clock::now() + idle);
    if (auto w = to->WriteAll(std::span<const uint8_t>(buf.data(), *n)); !w) {
      // The other side left (or the other direction saw it leave and closed both ends): the pair
      // is over, which is how every transfer ends, not trouble of the relay's.
      const Error& e = w.error();
      if (e.contains(net::kClosed) || e.contains("broken pipe") || e.contains("connection reset by peer")) {
        LOG_DEBUG("write error on channel {}: {}", channel, w.error());
      } else {
        LOG_ERROR("write error on channel {}: {}", channel, w.error());
      }
      break;
    }
    lastActive.store(nowNanos());
  }
  LOG_DEBUG("exiting");
  (void)from->Close();
  (void)to->Close();
}

}  // namespace

void Server::pipe(const CommPtr& first, const CommPtr& second) {
  const net::Conn& a = first->Connection();
  const net::Conn& b = second->Connection();
  std::atomic<int64_t> lastActive{nowNanos()};
  auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(timings.pipeIdle);
  // Both sockets are set up here, before either direction runs: once one has started it may
  // close both ends. Each read waits in the socket for up to idle (a deadline would cost a poll
  // per message): the direction that carried the last byte is the one whose wait ends when the
  // pair has been idle. A session's requests and small files cross in about 60 µs: forwarding
  // them without a wake-up each halves that (the spin stops as soon as the gaps grow longer).
  const bool limitedA = a->SetReadWaitLimit(idle).has_value();
  const bool limitedB = b->SetReadWaitLimit(idle).has_value();
  a->SetSpinWait(net::kSessionSpin);
  b->SetSpinWait(net::kSessionSpin);
  std::jthread back;
  try {
    back = std::jthread([&] { copy(b, a, 2, lastActive, idle, limitedB); });
  } catch (const std::system_error& e) {
    // Without a thread for the second direction the pair cannot be served; the room's deletion
    // closes both clients.
    LOG_ERROR("cannot start piping: {}", e.what());
    return;
  }
  copy(a, b, 1, lastActive, idle, limitedA);
}

}  // namespace zorv::tcp
