// The HTTP/HTTPS transport of one run of the web server: one io_context, a small pool of threads
// that Shutdown joins, one coroutine per connection. Requests go to a Handler; large bodies
// stream in both directions, so memory stays flat in the size of a file.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "web/http.hpp"
#include "web/tls.hpp"

namespace zorv::web {

class HttpServer {
 public:
  // Binds host:port at once; a bind failure is the error. tls may be null (plain HTTP).
  static Result<std::unique_ptr<HttpServer>> Listen(const std::string& address, std::shared_ptr<TLSConfig> tls,
                                                    std::shared_ptr<Handler> router, int threads = 4);
  ~HttpServer();
  // Closes the listener and idle connections at once; running requests may finish until the
  // limit or the end of ctx, after which every connection is closed ("context deadline exceeded").
  Result<> Shutdown(std::chrono::milliseconds limit, const Ctx& ctx);
  std::string LocalAddress() const;
  // The most connections one server keeps at once, from the process's descriptor limit.
  static size_t ConnectionCap();
  // How long a request body may take before it must keep up the minimum rate (20 s), for all
  // servers of the process; tests shorten it.
  static void SetBodyRateWindow(std::chrono::milliseconds window);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::web
