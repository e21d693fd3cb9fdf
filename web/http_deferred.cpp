// A deferred answer (a long poll) waited for on the connection's strand, holding no thread.
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/http_server_impl.hpp"

namespace zorv::web::httpdetail {

namespace asio = boost::asio;

asio::awaitable<std::optional<Response>> AwaitDeferred(Conn& conn, Response pending) {
  struct Slot {
    std::mutex mu;
    std::optional<Response> answer;
    // Dropped once the wait is over: an answer after that touches nothing of the server, which
    // may be gone by then (a handler may keep the deliverer for as long as it likes).
    std::optional<Strand> strand;
    asio::steady_timer* timer = nullptr;  // on the strand only
  };
  auto slot = std::make_shared<Slot>();
  slot->strand = conn.strand;
  asio::steady_timer wait(conn.strand, asio::steady_timer::time_point::max());
  // Posted under the slot's lock, so before the wait is over, while the server runs.
  pending.deferred(conn.strand, [slot](Response r) {
    std::lock_guard g(slot->mu);
    if (slot->answer || !slot->strand) return;
    slot->answer = std::move(r);
    asio::post(*slot->strand, [slot] {
      if (slot->timer) slot->timer->cancel();
    });
  });
  // A stop closes a waiting connection at once, as it does one between requests.
  conn.idle = true;
  conn.deferredWait = &wait;
  for (;;) {
    {
      std::lock_guard g(slot->mu);
      if (slot->answer) break;
    }
    if (conn.closed) break;
    slot->timer = &wait;
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    slot->timer = nullptr;
  }
  conn.deferredWait = nullptr;
  conn.idle = false;
  std::lock_guard g(slot->mu);
  slot->strand.reset();
  if (!slot->answer || conn.closed) co_return std::nullopt;
  co_return std::move(*slot->answer);
}

}  // namespace zorv::web::httpdetail
