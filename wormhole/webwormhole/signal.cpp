#include "webwormhole/signal.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace zorv::wormhole::webwormhole {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct Parsed {
  std::string scheme, host, port, target;
};

Result<Parsed> parse(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return Failf("parse \"{}\": missing protocol scheme", url);
  Parsed p;
  for (char c : url.substr(0, colon)) p.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 3);
  auto slash = rest.find_first_of("/?");
  std::string_view hostport = rest.substr(0, slash);
  p.target = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (hostport.empty()) return Failf("parse \"{}\": missing host", url);
  if (hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return Failf("parse \"{}\": missing ']' in host", url);
    p.host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') p.port = std::string(hostport.substr(close + 2));
  } else {
    auto c = hostport.rfind(':');
    p.host = std::string(hostport.substr(0, c));
    if (c != std::string_view::npos) p.port = std::string(hostport.substr(c + 1));
  }
  for (char c : p.port) {
    if (c < '0' || c > '9') return Failf("parse \"{}\": invalid port \":{}\" after host", url, p.port);
  }
  return p;
}

// A context callback for the length of a call; once disarmed it neither runs nor is running
// (RemoveCallback waits for one that the cancelling thread has started). Disarm without holding a
// lock that the callback takes.
class CancelHook {
 public:
  CancelHook(const Ctx& ctx, std::function<void()> fn) : ctx_(ctx) {
    if (ctx_) id_ = ctx_->OnCancel(std::move(fn));
  }
  ~CancelHook() { disarm(); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  void disarm() {
    if (ctx_ && id_) ctx_->RemoveCallback(id_);
    id_ = 0;
  }

 private:
  Ctx ctx_;
  uint64_t id_ = 0;
};

template <class Stream>
class Impl : public Signal {
 public:
  Impl() : ws_(io_) {}
  explicit Impl(int) : ws_(io_, ssl_) {
    ssl_.set_default_verify_paths();
    ssl_.set_verify_mode(asio::ssl::verify_peer);
  }

  ~Impl() override { shutdown(); }

  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  Result<> connect(const Ctx& ctx, const Parsed& p) {
    thread_ = std::thread([this] { io_.run(); });
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    auto resolver = std::make_shared<tcp::resolver>(io_);
    std::string hostHeader = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
    if (!p.port.empty()) hostHeader += ":" + p.port;
    const std::string port = p.port.empty() ? (kTLS ? "443" : "80") : p.port;
    const std::string target = p.target.empty() ? "/" : p.target;
    auto finish = [&done](beast::error_code ec) { done.set_value(ec); };
    resolver->async_resolve(p.host, port, [this, resolver, finish, hostHeader, target, host = p.host](
                                              beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return finish(ec);
      beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
      beast::get_lowest_layer(ws_).async_connect(r, [this, finish, hostHeader, target, host](beast::error_code ec,
                                                                                            const tcp::endpoint&) {
        if (ec) return finish(ec);
        auto upgrade = [this, finish, hostHeader, target] {
          beast::get_lowest_layer(ws_).expires_never();
          ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
          ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::sec_websocket_protocol, "4");
          }));
          ws_.async_handshake(hostHeader, target, [finish](beast::error_code ec) { finish(ec); });
        };
        if constexpr (kTLS) {
          if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str())) {
            return finish(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
          }
          ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
          ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [finish, upgrade](beast::error_code ec) {
            if (ec) return finish(ec);
            upgrade();
          });
        } else {
          upgrade();
        }
      });
    });
    // The end of ctx cuts the attempt short: closing the socket fails whatever step is running.
    CancelHook cut(ctx, [this] { asio::post(io_, [this] { beast::get_lowest_layer(ws_).close(); }); });
    beast::error_code ec = fut.get();
    cut.disarm();
    if (ctx && ctx->Err()) return std::unexpected(*ctx->Err());
    if (ec) return Failf("websocket: dial: {}", ec.message());
    ws_.text(true);
    asio::post(io_, [this] { readNext(); });
    return Ok();
  }

  Result<std::string> Read(const Ctx& ctx) override {
    // Registered before taking the lock: an ended ctx runs the callback at once, on this thread.
    CancelHook wake(ctx, [this] {
      { std::lock_guard l(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !inbox_.empty() || readErr_ || (ctx && ctx->Done()); });
    lk.unlock();
    wake.disarm();
    lk.lock();
    if (!inbox_.empty()) {
      std::string m = std::move(inbox_.front());
      inbox_.pop_front();
      return m;
    }
    if (readErr_) return std::unexpected(*readErr_);
    return std::unexpected(*ctx->Err());
  }

  Result<> Write(std::string message) override {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    asio::post(io_, [this, m = std::move(message), done]() mutable { enqueue(std::move(m), done); });
    beast::error_code ec = fut.get();
    if (ec) return Failf("websocket: write: {}", ec.message());
    return Ok();
  }

  void Post(std::string message) override {
    asio::post(io_, [this, m = std::move(message)]() mutable { enqueue(std::move(m), nullptr); });
  }

  void Close(int code, std::string reason) override {
    asio::post(io_, [this, code, reason = std::move(reason)] {
      if (closing_) return;
      closing_ = true;
      closeReason_.code = static_cast<uint16_t>(code);
      closeReason_.reason = reason;
      if (!writing_) startClose();
    });
  }

  int CloseCode() const override {
    std::lock_guard lk(mu_);
    return closeCode_;
  }

 private:
  struct Out {
    std::string text;
    std::shared_ptr<std::promise<beast::error_code>> done;
  };

  void shutdown() {
    asio::post(io_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      stopped_ = true;
      // The handlers that the close has just failed run first; then the loop ends even though
      // a closing handshake still has its 30 s timer pending, which would hold the join.
      asio::post(io_, [this] { io_.stop(); });
    });
    guard_.reset();
    if (thread_.joinable()) thread_.join();
    for (auto& o : outbox_) {
      if (o.done) o.done->set_value(asio::error::operation_aborted);
    }
    outbox_.clear();
  }

  void readNext() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        std::lock_guard lk(mu_);
        // A close frame from the other side counts even when the socket failed right after it.
        if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
          closeCode_ = ws_.reason().code;
          const auto& why = ws_.reason().reason;
          readErr_ = Error(fmt::format("websocket: close {}: {}", closeCode_, std::string(why.data(), why.size())));
        } else {
          readErr_ = Error(fmt::format(
              "the signalling server closed the connection ({}); check that it is running and try again", ec.message()));
        }
        cv_.notify_all();
        return;
      }
      {
        std::lock_guard lk(mu_);
        inbox_.push_back(beast::buffers_to_string(buf_.data()));
      }
      buf_.consume(buf_.size());
      cv_.notify_all();
      readNext();
    });
  }

  void enqueue(std::string m, std::shared_ptr<std::promise<beast::error_code>> done) {
    if (closing_ || stopped_) {
      if (done) done->set_value(websocket::error::closed);
      return;
    }
    outbox_.push_back({std::move(m), std::move(done)});
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (outbox_.empty()) {
      writing_ = false;
      if (closing_) startClose();
      return;
    }
    writing_ = true;
    ws_.async_write(asio::buffer(outbox_.front().text), [this](beast::error_code ec, size_t) {
      if (outbox_.front().done) outbox_.front().done->set_value(ec);
      outbox_.pop_front();
      if (ec) {
        for (auto& o : outbox_) {
          if (o.done) o.done->set_value(ec);
        }
        outbox_.clear();
        writing_ = false;
        return;
      }
      writeNext();
    });
  }

  void startClose() {
    if (closeStarted_ || stopped_) return;
    closeStarted_ = true;
    ws_.async_close(closeReason_, [](beast::error_code) {});
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  asio::ssl::context ssl_{asio::ssl::context::tls_client};
  websocket::stream<Stream> ws_;
  std::thread thread_;
  beast::flat_buffer buf_;

  // Touched only on the I/O thread.
  std::deque<Out> outbox_;
  bool writing_ = false, closing_ = false, closeStarted_ = false, stopped_ = false;
  websocket::close_reason closeReason_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::optional<Error> readErr_;
  int closeCode_ = 0;

};

}  // namespace

Result<std::string> SignalURL(std::string_view serverURL, const std::string& slot) {
  auto p = TRY(parse(serverURL));
  const std::string scheme = (p.scheme == "http" || p.scheme == "ws") ? "ws" : "wss";
  std::string url(serverURL);
  url = scheme + url.substr(url.find("://"));
  if (!slot.empty()) {
    // The digits go right behind the path; the query, if any, stays behind them.
    const size_t start = url.find("://") + 3;
    size_t q = url.find('?', start);
    std::string head = q == std::string::npos ? url : url.substr(0, q);
    std::string tail = q == std::string::npos ? "" : url.substr(q);
    if (head.find('/', start) == std::string::npos) head += '/';
    url = head + slot + tail;
  }
  return url;
}

Result<std::unique_ptr<Signal>> Signal::Connect(const Ctx& ctx, const std::string& url) {
  auto p = TRY(parse(url));
  if (p.scheme == "wss") {
    auto s = std::make_unique<Impl<beast::ssl_stream<beast::tcp_stream>>>(0);
    TRY(s->connect(ctx, p));
    return std::unique_ptr<Signal>(std::move(s));
  }
  if (p.scheme != "ws") return Failf("websocket: bad scheme \"{}\"", p.scheme);
  auto s = std::make_unique<Impl<beast::tcp_stream>>();
  TRY(s->connect(ctx, p));
  return std::unique_ptr<Signal>(std::move(s));
}

}  // namespace zorv::wormhole::webwormhole
