// A deferred answer (a long poll) waited for on the connection's strand, holding no thread.
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/http_server_impl.hpp"

namespace zorv::web::httpdetail {

namespace asio = boost::asio;

asio::awaitable<Response> AwaitDeferred(Conn& conn, Response pending) {
  struct Slot {
    std::mutex mu;
    std::optional<Response> answer;
    asio::steady_timer* timer = nullptr;  // on the strand only
  };
  auto slot = std::make_shared<Slot>();
  auto strand = conn.strand;
  asio::steady_timer wait(strand, asio::steady_timer::time_point::max());
  pending.deferred(strand, [slot, strand](Response r) {
    {
      std::lock_guard g(slot->mu);
      if (slot->answer) return;
      slot->answer = std::move(r);
    }
    asio::post(strand, [slot] {
      if (slot->timer) slot->timer->cancel();
    });
  });
  for (;;) {
    {
      std::lock_guard g(slot->mu);
      if (slot->answer) break;
    }
    slot->timer = &wait;
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    slot->timer = nullptr;
  }
  co_return std::move(*slot->answer);
}

}  // namespace zorv::web::httpdetail
