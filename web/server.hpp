// The process's one built-in web server, davServer: serves one folder over HTTP or HTTPS
// (WebDAV and the listing), and holds the state other parts ask about: whether a send uses it
// (local), whether this instance is the receiving end of a tunnel or of forwarding (remote),
// and whether forwarding runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "web/http.hpp"
#include "web/serial_executor.hpp"
#include "web/tls.hpp"
#include "web/websocket.hpp"

namespace zorv {
class Client;
}

namespace zorv::web {

class HttpServer;

// Where forwarding plugs in: the forwarding layer installs one and the server calls it with its
// own lock held (lock order: server lock, forwarding lock, TLS lock).
class Forwarding {
 public:
  virtual ~Forwarding() = default;
  virtual Result<> Enable(class WebDAVServer& server, Client& client) = 0;
  virtual void Disable(WebDAVServer& server) = 0;
  virtual void UpdateAddr(WebDAVServer& server, const std::string& addr) = 0;
  virtual bool Active() = 0;
};

// Routes that other layers serve (chat, calls): asked first, before the WebDAV chain. Answers
// nullopt for a request it does not take.
using ApiRoute = std::function<std::optional<Response>(Request&)>;

class WebDAVServer {
 public:
  WebDAVServer();
  ~WebDAVServer();
  WebDAVServer(const WebDAVServer&) = delete;
  WebDAVServer& operator=(const WebDAVServer&) = delete;

  // Starts or restarts serving; never fails: a failure to listen shows as IsActive false.
  Result<> Start(const std::string& address, const std::string& root, bool useTLS,
                 const std::vector<std::string>& certAddresses);
  // Tells web clients to close, then stops serving; the error of the shutdown.
  Result<> Stop();
  bool IsActive();
  bool IsLocal();
  void SetLocal(bool local);
  void NotifyProxyState(bool remote);
  void SetProxyStateChangeCallback(std::function<void(bool)> cb);
  bool IsRemote();
  bool IsTCPForwardingActive();
  Result<> EnableTCPForwarding(Client& client);
  void DisableTCPForwarding();
  void UpdateForwardingAddr(const std::string& address);
  // Queues fn behind the starts and stops asked so far, on their thread, and returns at once:
  // a stop asked before a start always takes effect first. fn may call Start and Stop.
  void Queue(std::function<void()> fn) { lifecycle_.Post(std::move(fn)); }
  // Waits until everything queued so far has run. Not from a queued task.
  void DrainQueue() { lifecycle_.Drain(); }

  // Installed by the layers that fill them; absent until then.
  void SetForwarding(std::shared_ptr<Forwarding> f);
  void SetApiRoute(ApiRoute route);
  // Another API route beside those already set or added; asked in the order added.
  void AddApiRoute(ApiRoute route);
  // WebSocket routes are asked in the order added; the first that accepts takes the upgrade.
  void AddWebSocketRoute(WebSocketRoute route);
  // Run by Stop before it stops serving, whether or not the server is active (chat close).
  void SetBeforeStop(std::function<void()> fn);
  // Run by Stop after serving has stopped and every WebSocket run has ended (calls end rooms).
  void AddAfterStop(std::function<void()> fn);

  // The address actually bound (the port filled in for ":0"), empty when not serving.
  std::string BoundAddress();
  std::string Addr();
  std::string Root();
  bool UsesTLS();
  // The host list of the latest Start, so a restart can ask for the same certificate.
  std::vector<std::string> CertAddresses();
  // The certificate of the cached TLS configuration (DER), empty when none.
  std::string CertificateDer();

  // For the forwarding layer, called from inside its Enable/Disable/UpdateAddr (the server lock
  // is held there): stop or restart own serving, set `remote`, tell the proxy-state callback.
  void stopLocked();
  void startLocked();
  void setRemoteLocked(bool remote);
  void notifyProxyStateLocked(bool remote);
  // Read and moved by the forwarding layer, which holds the server lock there already.
  const std::string& addrLocked() const { return addr_; }
  bool activeLocked() const { return active_; }
  const std::string& rootLocked() const { return root_; }
  void setAddrLocked(const std::string& address) { addr_ = address; }

 private:
  friend class Router;
  bool hostAllowed(const Request& req);
  Response route(Request& req);
  UploadStart routeUpload(Request& req);
  WebSocketOpen routeWebSocket(const Request& req);
  Result<> shutdownServer();
  void serve();

  std::unique_ptr<HttpServer> server_;
  // The server lock: held by starts and stops for as long as they run, a drain of the
  // transport included. Requests never take it (they would block the drain that waits for them).
  std::shared_mutex mu_;
  // What requests read: the routes, the local handler and the root. Written with mu_ held as
  // well, and held only for a copy.
  std::shared_mutex routesMu_;
  bool active_ = false;
  std::string addr_, root_;
  bool useTLS_ = false;
  std::vector<std::string> certAddresses_;
  std::vector<std::string> hostNames_;  // the names given for the server (certAddresses_, the listen host), under routesMu_
  TLSCache tls_;
  std::shared_ptr<Handler> localHandler_;
  std::function<void(bool)> onProxyStateChanged_;
  std::function<void()> beforeStop_;
  std::vector<std::function<void()>> afterStop_;
  bool local_ = false;
  std::optional<Error> lastStopError_;
  std::shared_mutex tcpForwardingMu_;
  bool remote_ = false;
  std::shared_ptr<Forwarding> forwarding_;
  std::vector<ApiRoute> apiRoutes_;
  std::vector<WebSocketRoute> webSocketRoutes_;
  std::shared_ptr<Handler> router_;
  SerialExecutor lifecycle_;  // starts and stops run here, one after the other, in call order
};

// The process's web server.
extern WebDAVServer davServer;

}  // namespace zorv::web
