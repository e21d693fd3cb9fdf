// Forwarding for the built-in server: while a transfer runs, two extra relay connections (the
// session's room with "-1" and "-2", on the relay's base port + 2 and + 3) carry the receiving
// side's local connections to the sending side's web server. The receiving side stops its own
// server and listens on its address instead. The engine's data connections must not use those
// rooms, so transfers that may forward run with the engine's multiplexing off.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "net/net.hpp"
#include "web/forwarder.hpp"
#include "web/server.hpp"

namespace zorv::web {

struct DefAddress {
  std::string host, port, joined;
};
// Splits host:port; without a port the default port, else the engine's "9009".
DefAddress defAddress(std::string_view address, std::optional<std::string> defaultPort = std::nullopt);

// What forwarding takes from a transfer's client once its channel is secured.
struct ForwardingSession {
  std::string relayAddress, relayPassword, roomName;
  std::vector<uint8_t> key;
  bool isSender = false;
  // The transfer's own data connections; beyond one they use the forwarding rooms.
  size_t dataConnections = 1;
};
ForwardingSession ForwardingSessionOf(const Client& client);

class RelayForwarding : public Forwarding {
 public:
  ~RelayForwarding() override;
  Result<> Enable(WebDAVServer& server, Client& client) override;
  void Disable(WebDAVServer& server) override;
  void UpdateAddr(WebDAVServer& server, const std::string& addr) override;
  bool Active() override;

  // Enable without an engine client (the server lock must be held).
  Result<> EnableSession(WebDAVServer& server, const ForwardingSession& session);
  // The forwarding listener's bound address (port filled in), empty when none.
  std::string ListenerAddr();

 private:
  void startAcceptLoop(std::unique_ptr<net::TcpListener> listener);
  void stopAcceptLoop();
  void acceptLocalConnections(net::TcpListener* listener, Ctx stop);

  std::mutex mu_;  // the forwarding lock: after the server lock, before the TLS lock
  bool tcpForwarding_ = false;
  std::shared_ptr<TCPForwarder> forwarder_;
  std::unique_ptr<net::TcpListener> listener_;
  Ctx listenerStop_;
  std::jthread acceptLoop_;
};

// Installs forwarding on server (the process's davServer unless told otherwise).
std::shared_ptr<RelayForwarding> InstallTCPForwarding(WebDAVServer& server = davServer);

}  // namespace zorv::web
