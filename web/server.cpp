/*
 * Starts, stops and restarts the built-in web server and passes each request on to whatever
 * answers it. Start and Stop change the server on the lifecycle_ thread with mu_ held; the
 * forwarding layer calls stopLocked and startLocked while it holds that lock already. A request
 * enters through Router, which checks its Host header; chat and call paths then go to the
 * installed routes and the rest to localHandler_. Requests read shared state under routesMu_
 * alone, because a stop holds mu_ while it waits for them to finish.
 */
#include "web/server.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include <boost/asio/ip/address.hpp>

#include "base/log.hpp"
#include "net/net.hpp"
#include "web/http_server.hpp"
#include "web/path.hpp"
#include "web/routes.hpp"
#include "web/shell_hooks.hpp"

namespace zorv::web {

WebDAVServer davServer;

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(5);

// mkdir -p with the mode given to every folder it makes.
Result<> makeDirs(const std::string& root, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(root);
  std::filesystem::path cur;
  for (auto& part : p) {
    cur /= part;
    // A folder that exists already is no error, so "a/b" with "a" present just adds "a/b". EEXIST
    // also comes back for a plain file of that name, which the check after the loop catches.
    if (::mkdir(cur.c_str(), mode) < 0 && errno != EEXIST) return Failf("mkdir {}: {}", cur.string(), std::strerror(errno));
  }
  if (!std::filesystem::is_directory(p, ec)) return Failf("mkdir {}: not a directory", root);
  return Ok();
}

bool isLoopbackHost(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return false;
  if (hp->first == "localhost") return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(hp->first, ec);
  return !ec && a.is_loopback();
}

// The chat and call paths; exact and case-sensitive on the path as received.
bool isApiPath(std::string_view path, std::string_view method) {
  // The method matters for /api/messages alone: a PUT to it is no API request and goes on to the
  // WebDAV handler.
  if (path == "/api/chat/ws" || path == "/api/messages/wait" || path == "/videocall.html") return true;
  if (path == "/api/messages") return method == "GET" || method == "POST";
  return path.starts_with("/api/call/");
}

std::string lowerHost(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The name of a Host header or of an address: no port, no brackets, lower case, no final dot.
std::string hostName(std::string_view h) {
  std::string host(h);
  if (auto hp = net::SplitHostPort(host)) host = hp->first;
  // Covers a bracketed IPv6 address that came without a port: "[::1]" becomes "::1", the form
  // make_address parses.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = lowerHost(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

const std::string& machineName() {
  static const std::string name = [] {
    // The size passed is one less than the zeroed buffer, so the name stays terminated even when
    // it is cut. A failed call gives an empty name, which hostAllowed skips.
    char buf[256] = {};
    return ::gethostname(buf, sizeof buf - 1) == 0 ? lowerHost(buf) : std::string();
  }();
  return name;
}

Response misdirected() {
  Response r = Response::Text(421, "Misdirected Request: unknown Host");
  r.closeConnection = true;
  return r;
}

}  // namespace

// A page whose own domain name was made to point at this machine sends that name as Host; an
// address, a loopback name, this machine's name or a name the user gave are what a client that
// means this server sends.
bool WebDAVServer::hostAllowed(const Request& req) {
  std::string_view raw = req.Header("Host");
  if (raw.empty()) return true;  // HTTP/1.0 sends none
  std::string host = hostName(raw);
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  // A host that parses as an IP address passes whatever its value; it is not compared with the
  // bound address.
  if (!ec) return true;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (const auto& m = machineName(); !m.empty() && (host == m || host == m + ".local")) return true;
  std::shared_lock g(routesMu_);
  for (auto& n : hostNames_) {
    if (host == n) return true;
  }
  return false;
}

// The handler given to the transport. It applies the same host check to plain requests, uploads
// and WebSocket upgrades before the server sees them, so a new entry point needs that check too.
// It outlives restarts, and finds the current routes through s_ at each request.
class Router : public Handler {
 public:
  explicit Router(WebDAVServer* s) : s_(s) {}
  Response Serve(Request& req) override { return s_->hostAllowed(req) ? s_->route(req) : misdirected(); }
  UploadStart BeginUpload(Request& req) override {
    if (!s_->hostAllowed(req)) return misdirected();
    return s_->routeUpload(req);
  }
  WebSocketOpen TakeWebSocket(const Request& req) override {
    return s_->hostAllowed(req) ? s_->routeWebSocket(req) : WebSocketOpen{};
  }

 private:
  WebDAVServer* s_;
};

WebDAVServer::WebDAVServer() : router_(std::make_shared<Router>(this)) {}
WebDAVServer::~WebDAVServer() = default;

Response WebDAVServer::route(Request& req) {
  if (isApiPath(TargetPathPart(req.target), req.method)) {
    // Copied so that the routes run without the lock: one that waits long for a message must not
    // hold up a writer of the routes.
    std::vector<ApiRoute> routes;
    {
      std::shared_lock g(routesMu_);
      routes = apiRoutes_;
    }
    for (auto& api : routes) {
      if (auto r = api(req)) return std::move(*r);
    }
    // An API path that no route takes ends here and is never looked up as a file in the served
    // folder.
    return Response::Text(404, "404 page not found");
  }
  std::shared_ptr<Handler> h;
  {
    std::shared_lock g(routesMu_);
    h = localHandler_;
  }
  if (!h) return Response::Text(503, "WebDAV server not ready");
  return h->Serve(req);
}

UploadStart WebDAVServer::routeUpload(Request& req) {
  std::shared_ptr<Handler> h;
  {
    std::shared_lock g(routesMu_);
    h = localHandler_;
  }
  if (!h) {
    Response r = Response::Text(503, "WebDAV server not ready");
    // Unlike the 503 in route, this one closes the connection: no handler has taken the upload's
    // body, and its bytes must not be read as the next request.
    r.closeConnection = true;
    return r;
  }
  return h->BeginUpload(req);
}

WebSocketOpen WebDAVServer::routeWebSocket(const Request& req) {
  std::vector<WebSocketRoute> routes;
  {
    std::shared_lock g(routesMu_);
    routes = webSocketRoutes_;
  }
  for (auto& r : routes) {
    // Either function may be empty, since AddWebSocketRoute stores a route unchecked; such a route
    // is passed over.
    if (r.accepts && r.open && r.accepts(req)) return r.open;
  }
  return {};
}

Result<> WebDAVServer::Start(const std::string& address, const std::string& root, bool useTLS,
                             const std::vector<std::string>& certAddresses) {
  // Run waits for the result, and runs the work directly when the caller is already a queued task,
  // so a task may call Start without waiting for itself.
  lifecycle_.Run([&] {
    std::unique_lock g(mu_);
    if (active_) {
      // useTLS_ is the TLS in effect, not the one asked for. After a failed Prepare it is false,
      // so repeating the call with useTLS true does not match here and tries the certificate
      // again.
      if (address == addr_ && root == root_ && useTLS == useTLS_) return;
      // A restart goes through stopLocked alone, so the functions set by SetBeforeStop and
      // AddAfterStop do not run for it.
      stopLocked();
    }
    if (auto r = makeDirs(root, 0700); !r) LOG_WARN("WebDAV: failed to create root directory {}: {}", root, r.error());
    // Each start adds one to the keep-awake count, and either stopLocked or a failed listen in
    // serve takes it back; a new path out of here must keep that balance.
    Caffeinate(1);
    useTLS_ = useTLS;
    certAddresses_ = certAddresses;
    {
      // Built before routesMu_ is taken, so requests wait only for the swap. A request already
      // running keeps the old handler alive through its own shared pointer.
      auto handler = CreateLocalHandler(root);
      std::unique_lock r(routesMu_);
      localHandler_ = std::move(handler);
      root_ = root;
      hostNames_.clear();
      for (auto& a : certAddresses) hostNames_.push_back(hostName(a));
      hostNames_.push_back(hostName(address));
    }
    addr_ = address;
    if (useTLS) {
      if (auto r = tls_.Prepare(certAddresses); !r) {
        useTLS_ = false;
        LOG_ERROR("failed to prepare TLS config: {}", r.error());
      }
    }
    serve();
  });
  return Ok();
}

// Serves addr_ and root_ with the TLS in effect (server lock held). The keep-awake count was
// taken by the caller; a failure to listen gives it back.
void WebDAVServer::serve() {
  LOG_INFO("WebDAV on {}://{} {}", useTLS_ ? "https" : "http", addr_, root_);
  // A null configuration makes the transport serve plain HTTP.
  std::shared_ptr<TLSConfig> cfg = useTLS_ ? tls_.Config() : nullptr;
  auto s = HttpServer::Listen(addr_, cfg, router_);
  if (!s) {
    LOG_ERROR("WebDAV listenAndServe: {}", s.error());
    active_ = false;
    Caffeinate(-1);
    return;
  }
  server_ = std::move(*s);
  active_ = true;
  if (!isLoopbackHost(addr_)) {
    LOG_WARN("WebDAV on {} has no authentication: anyone who reaches that address can read and change {}", addr_,
             root_);
  }
}

Result<> WebDAVServer::shutdownServer() {
  if (!server_) return Ok();
  // The drain ends after five seconds at the latest, or sooner when the application context ends.
  auto r = server_->Shutdown(kShutdownLimit, GetShellHooks().appCtx);
  // The transport has closed every connection and joined its threads either way.
  server_.reset();
  return r;
}

// Does nothing when the server is not active, so a second stop cannot lower the keep-awake count
// twice. The error is left in lastStopError_ for Stop to return.
void WebDAVServer::stopLocked() {
  if (!active_) return;
  active_ = false;
  Caffeinate(-1);
  if (auto r = shutdownServer(); !r) {
    LOG_ERROR("WebDAV shutdown: {}", r.error());
    lastStopError_ = r.error();
    return;
  }
  LOG_INFO("WebDAV done");
}

// Serves again with the stored address, root and TLS choice; the forwarding layer may have moved
// addr_ in between. It must not go through lifecycle_: the caller holds mu_, and a start queued
// ahead would wait for that lock forever.
void WebDAVServer::startLocked() {
  if (active_) return;
  if (auto r = makeDirs(root_, 0700); !r) LOG_WARN("WebDAV: failed to create root directory {}: {}", root_, r.error());
  {
    auto handler = CreateLocalHandler(root_);
    std::unique_lock r(routesMu_);
    localHandler_ = std::move(handler);
  }
  if (useTLS_) {
    if (auto e = tls_.LastError()) {
      LOG_ERROR("failed to use cached TLS config: {}", *e);
      useTLS_ = false;
    }
  }
  Caffeinate(1);
  serve();
}

Result<> WebDAVServer::Stop() {
  std::function<void()> before;
  {
    std::shared_lock g(mu_);
    // Copied so that the function runs without mu_ and can ask the server for its state.
    before = beforeStop_;
  }
  if (before) before();
  auto result = lifecycle_.Run([&]() -> Result<> {
    std::unique_lock g(mu_);
    // Clears what an earlier stop by Start or by the forwarding layer may have left, so the result
    // speaks of this stop only.
    lastStopError_.reset();
    stopLocked();
    if (lastStopError_) return std::unexpected(*lastStopError_);
    return Ok();
  });
  std::vector<std::function<void()>> after;
  {
    std::shared_lock g(mu_);
    after = afterStop_;
  }
  // These run on the caller's thread with no lock held, and also when the shutdown reported an
  // error or nothing was being served.
  for (auto& fn : after) fn();
  return result;
}

bool WebDAVServer::IsActive() {
  std::shared_lock g(mu_);
  return active_;
}

bool WebDAVServer::IsLocal() {
  std::shared_lock g(mu_);
  return active_ && local_;
}

void WebDAVServer::SetLocal(bool local) {
  std::unique_lock g(mu_);
  if (active_) local_ = local;
}

void WebDAVServer::NotifyProxyState(bool remote) {
  std::function<void(bool)> cb;
  {
    std::unique_lock g(mu_);
    // Taken after mu_, in the fixed lock order. Both are released before the callback runs, so it
    // may call back into the server.
    std::unique_lock f(tcpForwardingMu_);
    remote_ = remote;
    cb = onProxyStateChanged_;
  }
  if (cb) cb(remote);
}

void WebDAVServer::setRemoteLocked(bool remote) {
  std::unique_lock f(tcpForwardingMu_);
  remote_ = remote;
}

void WebDAVServer::notifyProxyStateLocked(bool remote) {
  // The caller holds mu_ here, so the callback must not call a method that takes it, such as
  // IsActive; that would deadlock.
  if (onProxyStateChanged_) onProxyStateChanged_(remote);
}

void WebDAVServer::SetProxyStateChangeCallback(std::function<void(bool)> cb) {
  std::unique_lock g(mu_);
  onProxyStateChanged_ = std::move(cb);
}

bool WebDAVServer::IsRemote() {
  // Needs only the forwarding lock, so the answer does not wait for a stop that is draining under
  // mu_.
  std::shared_lock f(tcpForwardingMu_);
  return remote_;
}

bool WebDAVServer::IsTCPForwardingActive() {
  std::shared_lock f(tcpForwardingMu_);
  return forwarding_ && forwarding_->Active();
}

Result<> WebDAVServer::EnableTCPForwarding(Client& client) {
  std::unique_lock g(mu_);
  // Reading forwarding_ under mu_ is enough, as SetForwarding writes it with both locks held. The
  // forwarding lock stays free, which lets Enable call setRemoteLocked.
  if (!forwarding_) return Fail("TCP forwarding not available");
  return forwarding_->Enable(*this, client);
}

void WebDAVServer::DisableTCPForwarding() {
  std::unique_lock g(mu_);
  if (forwarding_) forwarding_->Disable(*this);
}

void WebDAVServer::UpdateForwardingAddr(const std::string& address) {
  std::unique_lock g(mu_);
  if (forwarding_) forwarding_->UpdateAddr(*this, address);
}

void WebDAVServer::SetForwarding(std::shared_ptr<Forwarding> f) {
  std::unique_lock g(mu_);
  std::unique_lock fl(tcpForwardingMu_);
  forwarding_ = std::move(f);
}

void WebDAVServer::SetApiRoute(ApiRoute route) {
  std::unique_lock g(mu_);
  std::unique_lock r(routesMu_);
  // Replaces the whole list, routes from AddApiRoute included; an empty route just clears it.
  apiRoutes_.clear();
  if (route) apiRoutes_.push_back(std::move(route));
}

void WebDAVServer::AddApiRoute(ApiRoute route) {
  std::unique_lock g(mu_);
  std::unique_lock r(routesMu_);
  if (route) apiRoutes_.push_back(std::move(route));
}

void WebDAVServer::AddWebSocketRoute(WebSocketRoute route) {
  std::unique_lock g(mu_);
  std::unique_lock r(routesMu_);
  webSocketRoutes_.push_back(std::move(route));
}

void WebDAVServer::AddAfterStop(std::function<void()> fn) {
  std::unique_lock g(mu_);
  if (fn) afterStop_.push_back(std::move(fn));
}

void WebDAVServer::SetBeforeStop(std::function<void()> fn) {
  std::unique_lock g(mu_);
  beforeStop_ = std::move(fn);
}

std::string WebDAVServer::BoundAddress() {
  std::shared_lock g(mu_);
  return active_ && server_ ? server_->LocalAddress() : "";
}

std::string WebDAVServer::Addr() {
  std::shared_lock g(mu_);
  return addr_;
}

std::string WebDAVServer::Root() {
  // root_ is written under both locks, so routesMu_ is enough, and a request may call this during
  // a drain.
  std::shared_lock g(routesMu_);
  return root_;
}

bool WebDAVServer::UsesTLS() {
  std::shared_lock g(mu_);
  return active_ && useTLS_;
}

std::vector<std::string> WebDAVServer::CertAddresses() {
  std::shared_lock g(mu_);
  return certAddresses_;
}

std::string WebDAVServer::CertificateDer() {
  auto c = tls_.Config();
  return c ? c->certDer : "";
}

}  // namespace zorv::web
