/*
 * Sends one HTTP/1.1 request on a fresh connection and blocks the calling thread until the answer
 * or an error is there. DavDo runs a private io_context, in which one coroutine resolves the host,
 * connects and, for https, does the TLS handshake, then hands the stream to the exchange that
 * writes the request and reads the answer. The coroutines hold the request and DavDo's locals by
 * reference, which works because DavDo stays in its frame until the loop ends. The deadline is a
 * fixed point in time, so the steps from connecting on share one budget. A cancel from outside is
 * posted into the loop, so the stream is touched only by the thread running it.
 */
#include "web/dav_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "net/net.hpp"
#include "web/byte_stream.hpp"

namespace zorv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The most asked of a body reader at a time, so a streamed upload needs a 256 KiB buffer whatever
// its length.
constexpr size_t kUploadChunk = 256 << 10;
// Makes each co_await give its error code as a value, to be tested in place, instead of throwing.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string lowerScheme(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// An expired deadline reads as net::kTimeout; other errors keep the system's message.
Error netError(std::string_view what, const beast::error_code& ec) {
  return Error(fmt::format("{}: {}", what, ec == beast::error::timeout ? std::string(net::kTimeout) : ec.message()));
}

// g++ 12 pairs the coroutine frame's allocation (asio's recycling operator new) with a plain
// free once it inlines the frame's operators, and warns about a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One exchange on a connected stream (after the TLS handshake for https), compiled once for
// both kinds over their byte stream.
asio::awaitable<Result<DavAnswer>> exchange(ByteStream& stream, const DavRequest& r,
                                            std::function<void()> arm) {
  http::request<http::buffer_body> req;
  req.method_string(r.method);
  req.target(r.url.path + (r.url.query.empty() ? "" : "?" + r.url.query));
  req.version(11);
  req.set(http::field::host, r.url.Authority());
  req.set(http::field::user_agent, "zorv");
  req.set(http::field::connection, "close");
  // set replaces a field of the same name, so the caller's headers win over the defaults above.
  for (auto& [k, v] : r.headers) req.set(k, v);
  std::string_view whole = r.body;
  size_t offset = 0;
  // A body held in memory is served through the same interface as a streamed one, so one loop
  // sends both. At the end it gives 0, the mark for a finished body.
  DavBodyReader reader = r.reader ? r.reader : DavBodyReader([&](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), whole.size() - offset);
    std::memcpy(buf.data(), whole.data() + offset, n);
    offset += n;
    return n;
  });
  // A stream of unknown length can only go out chunked. With a given length, the reader has to
  // deliver exactly that many bytes, as the header has already promised them.
  if (r.reader && !r.length) {
    req.chunked(true);
  } else {
    req.content_length(r.reader ? *r.length : whole.size());
  }
  req.body().data = nullptr;
  req.body().more = true;
  http::request_serializer<http::buffer_body> sr{req};
  arm();
  if (auto [ec, n] = co_await http::async_write_header(stream, sr, tuple); ec) co_return std::unexpected(netError("write", ec));
  std::vector<char> buf(kUploadChunk);
  // Each turn sends one piece, and an empty one ends the body. 300 KiB go out as 262144 bytes,
  // then 45056, then a last turn with no data and `more` false, which also writes the closing
  // chunk of a chunked body.
  for (;;) {
    auto n = reader(buf);
    if (!n) co_return std::unexpected(n.error());
    req.body().data = *n ? buf.data() : nullptr;
    req.body().size = *n;
    req.body().more = *n != 0;
    // Sets the same time point again, so a long upload gains no time with each piece.
    arm();
    auto [ec, w] = co_await http::async_write(stream, sr, tuple);
    // Not a failure: the serializer has sent this piece and wants the next one.
    if (ec == http::error::need_buffer) continue;
    if (ec) co_return std::unexpected(netError("write", ec));
    if (*n == 0 || sr.is_done()) break;
  }
  beast::flat_buffer in;
  http::response_parser<http::string_body> parser;
  // A body larger than this fails the read instead of growing in memory.
  parser.body_limit(r.maxAnswer);
  arm();
  if (auto [ec, n] = co_await http::async_read(stream, in, parser, tuple); ec) co_return std::unexpected(netError("read", ec));
  DavAnswer a;
  a.status = static_cast<int>(parser.get().result_int());
  a.body = std::move(parser.get().body());
  co_return a;
}

#pragma GCC diagnostic pop

asio::awaitable<Result<DavAnswer>> run(asio::io_context& ioc, const DavRequest& r,
                                       std::optional<std::chrono::steady_clock::time_point> deadline,
                                       beast::tcp_stream*& live) {
  tcp::resolver resolver(ioc);
  auto [rec, found] = co_await resolver.async_resolve(r.url.host, r.url.port, tuple);
  if (rec) co_return std::unexpected(Error(fmt::format("dial tcp: lookup {}: {}", r.url.host, rec.message())));
  beast::tcp_stream plain(ioc);
  // From here to the end of this frame a cancel can reach the socket; during the lookup there is
  // none yet, and stopping the loop is enough.
  live = &plain;
  // A cancel posted after this frame ends must not reach the stream it freed.
  struct Forget {
    beast::tcp_stream*& p;
    ~Forget() { p = nullptr; }
  } forget{live};
  auto arm = [&] {
    if (deadline) {
      plain.expires_at(*deadline);
    } else {
      plain.expires_never();
    }
  };
  arm();
  if (auto [ec, ep] = co_await plain.async_connect(found, tuple); ec) co_return std::unexpected(netError("dial tcp", ec));
  if (r.url.scheme == "http") {
    auto io = ByteStream::Over(plain);
    co_return co_await exchange(*io, r, arm);
  }

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  if (r.verifyPeer) {
    boost::system::error_code pathErr;
    ctx.set_default_verify_paths(pathErr);
    // Without the system's trust store no certificate could be checked, so the request ends before
    // the handshake.
    if (pathErr) co_return std::unexpected(netError("tls trust store", pathErr));
    ctx.set_verify_mode(asio::ssl::verify_peer);
  } else {
    ctx.set_verify_mode(asio::ssl::verify_none);
  }
  // The TLS stream refers to `plain` rather than owning it, so `arm` and `live` act on the same
  // socket for both schemes. It is declared later and so is destroyed first.
  beast::ssl_stream<beast::tcp_stream&> tls(plain, ctx);
  boost::system::error_code ipErr;
  asio::ip::make_address(r.url.host, ipErr);
  // The server name extension is for host names only, so it is sent only when the host does not
  // read as an IP address.
  if (ipErr) SSL_set_tlsext_host_name(tls.native_handle(), r.url.host.c_str());
  if (r.verifyPeer) tls.set_verify_callback(asio::ssl::host_name_verification(r.url.host));
  arm();
  if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple); ec) {
    co_return std::unexpected(netError("tls handshake", ec));
  }
  auto io = ByteStream::Over(tls);
  co_return co_await exchange(*io, r, arm);
}

}  // namespace

// A default port is left out and an IPv6 host gets its brackets back: "h" with 443 under https
// gives "h", and "::1" with 8443 gives "[::1]:8443". The Host header uses this form too.
std::string DavURL::Authority() const {
  bool dflt = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return dflt ? h : h + ":" + port;
}

std::string DavURL::String() const {
  std::string s = scheme + "://" + Authority() + path;
  if (!query.empty()) s += "?" + query;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

// The query and fragment belong to the old path, so they are not carried over.
DavURL DavURL::WithPath(std::string p) const {
  DavURL u = *this;
  u.path = std::move(p);
  u.query.clear();
  u.fragment.clear();
  return u;
}

Result<DavURL> ParseDavURL(std::string_view raw) {
  DavURL u;
  auto sep = raw.find("://");
  if (sep == std::string_view::npos) return Failf("parse {:?}: missing scheme", std::string(raw));
  u.scheme = lowerScheme(raw.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return Failf("unsupported protocol scheme {:?}", u.scheme);
  std::string_view rest = raw.substr(sep + 3);
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // User info is dropped. The last '@' is taken, so a user part that holds one itself goes as a
  // whole.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (auth.empty()) return Failf("parse {:?}: missing host", std::string(raw));
  if (auto hp = net::SplitHostPort(auth)) {
    u.host = hp->first;
    u.port = hp->second;
  } else if (auth.front() == '[' && auth.back() == ']') {
    // An IPv6 address without a port is stored bare; Authority adds the brackets again.
    u.host = auth.substr(1, auth.size() - 2);
  } else {
    u.host = auth;
  }
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
  return u;
}

Result<DavAnswer> DavDo(const DavRequest& r) {
  // Outlives ioc: a request frame that ioc destroys unfinished clears it on the way out.
  beast::tcp_stream* live = nullptr;
  asio::io_context ioc;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (r.timeout) deadline = std::chrono::steady_clock::now() + *r.timeout;
  // The earlier of the request's own limit and the context's deadline counts; with neither, the
  // connection's steps have no time limit.
  if (r.ctx && r.ctx->Deadline()) deadline = deadline ? std::min(*deadline, *r.ctx->Deadline()) : *r.ctx->Deadline();
  uint64_t cb = 0;
  if (r.ctx) {
    cb = r.ctx->OnCancel([&] {
      // The callback may come from another thread, and neither `live` nor the stream is guarded by
      // a lock, so the work is posted to the loop's thread. stop() makes run() return even if the
      // coroutine has not ended.
      asio::post(ioc, [&] {
        if (live) live->cancel();
        ioc.stop();
      });
    });
  }
  std::optional<Result<DavAnswer>> out;
  asio::co_spawn(ioc, run(ioc, r, deadline, live), [&](std::exception_ptr e, Result<DavAnswer> res) {
    // An exception that ends the coroutine becomes an ordinary error for the caller.
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        out = std::unexpected(Error(ex.what()));
      }
      return;
    }
    out = std::move(res);
  });
  ioc.run();
  // The callback refers to ioc and live, so it has to be gone before this frame is.
  if (r.ctx) r.ctx->RemoveCallback(cb);
  // Still empty when a cancel stopped the loop before the coroutine gave a result; the context's
  // own error then tells why.
  if (!out) {
    if (r.ctx && r.ctx->Err()) return std::unexpected(*r.ctx->Err());
    return Fail("request abandoned");
  }
  return std::move(*out);
}

}  // namespace zorv::web
