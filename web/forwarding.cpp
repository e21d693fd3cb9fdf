/*
 * Sets up and tears down the tunnel that lets the receiving side's address serve the sending
 * side's web server. Enabling dials two relay connections and hands them to a TCPForwarder; a
 * receiver then stops its own server, listens on the same address and passes each accepted
 * connection to the forwarder from a dedicated thread. Disabling undoes this in reverse and brings
 * the server back. Calls that take the server expect its lock to be held, while mu_ guards the
 * forwarder, listener and thread handles and is held only briefly, never across dialling, joining
 * or stopping.
 */
#include "web/forwarding.hpp"

#include <charconv>

#include "base/log.hpp"
#include "tcp/client.hpp"
#include "web/shell_hooks.hpp"
#include "zorv/client.hpp"

namespace zorv::web {

namespace {

// Applies to each tunnel separately; the two are dialled one after the other, so the waits can add
// up.
constexpr auto kTunnelDialLimit = std::chrono::seconds(10);

void closeAll(std::vector<comm::CommPtr>& conns) {
  for (auto& c : conns) {
    if (c) c->Close();
  }
}

}  // namespace

// "host:9010" is split as it stands, while a bare "host" fails the split and becomes host "host",
// port "9009" and joined "host:9009".
DefAddress defAddress(std::string_view address, std::optional<std::string> defaultPort) {
  DefAddress d;
  auto hp = net::SplitHostPort(address);
  if (hp) {
    d.host = hp->first;
    d.port = hp->second;
  } else {
    d.host = std::string(address);
    d.port = defaultPort.value_or("9009");
  }
  LOG_DEBUG("got host '{}' and port '{}'", d.host, d.port);
  d.joined = net::JoinHostPort(d.host, d.port);
  return d;
}

ForwardingSession ForwardingSessionOf(const Client& client) {
  // Filled by position, so the order must match the fields of ForwardingSession. The number of
  // relay ports stands for the number of data connections.
  return {client.RelayAddress(), client.RelayPassword(), client.RoomName(), client.Key(), client.IsSender(),
          client.GetOptions().RelayPorts.size()};
}

RelayForwarding::~RelayForwarding() {
  // The accept thread uses this object and the forwarder, so it is joined before either goes away.
  stopAcceptLoop();
  if (forwarder_) forwarder_->Stop();
}

Result<> RelayForwarding::Enable(WebDAVServer& server, Client& client) {
  return EnableSession(server, ForwardingSessionOf(client));
}

Result<> RelayForwarding::EnableSession(WebDAVServer& server, const ForwardingSession& s) {
  {
    std::lock_guard g(mu_);
    if (tcpForwarding_ && forwarder_) return Fail("TCP forwarding already active");
  }
  if (s.relayAddress.empty()) return Fail("no relay address configured");
  // A second data connection of the transfer sits in room "-1" on base + 2: joining it would pair
  // the transfer's stream with our messages.
  if (s.dataConnections > 1) {
    return Failf("TCP forwarding needs the transfer's multiplexing off ({} data connections)", s.dataConnections);
  }
  auto base = defAddress(s.relayAddress);
  int basePort = 0;
  auto [ptr, ec] = std::from_chars(base.port.data(), base.port.data() + base.port.size(), basePort);
  // The pointer check demands that the whole text is a number: "9009x" parses as 9009 but stops at
  // the x and is refused.
  if (ec != std::errc() || ptr != base.port.data() + base.port.size()) {
    return Failf("invalid port number {}: invalid syntax", base.port);
  }

  std::vector<comm::CommPtr> conns;
  std::string firstRoom;
  int firstPort = 0;
  for (int i = 1; i <= 2; ++i) {
    std::string room = fmt::format("{}-{}", s.roomName, i);
    // With base port 9009, tunnel 1 uses port 9011 and room suffix "-1", tunnel 2 port 9012 and
    // "-2". Both peers must derive the same pairs to meet.
    int port = basePort + i + 1;
    std::string address = net::JoinHostPort(base.host, std::to_string(port));
    LOG_INFO("TCP forwarding: establishing connection {} to {} (room: {})", i, address, room);
    auto c = tcp::ConnectToTCPServer(address, s.relayPassword, room, kTunnelDialLimit);
    // Kept even when the handshake failed, so that closeAll also closes a half-made connection
    // along with any earlier tunnel.
    if (c.comm) conns.push_back(c.comm);
    if (!c.error) {
      closeAll(conns);
      return Failf("failed to establish all tunnels: {}", Wrap(c.error.error(), "failed to establish tunnel {}", i));
    }
    LOG_DEBUG("TCP forwarding tunnel {} connected: banner={}, externalIP={}", i, c.banner, c.clientAddress);
    // Past the relay's handshake the partner is the peer: whole forwarding messages may follow.
    c.comm->SetMaxPayload(comm::kMaxPayload);
    if (i == 1) {
      firstRoom = room;
      firstPort = port;
    }
  }

  const std::string& addr = server.addrLocked();
  auto fw = std::make_shared<TCPForwarder>(std::array{conns[0], conns[1]}, s.key, s.isSender,
                                           s.isSender ? addr : std::string());
  if (s.isSender) {
    fw->Start();
    LOG_INFO("TCP forwarder sender started (relay port {}, room {}, local server {})", firstPort, firstRoom, addr);
  } else {
    server.setRemoteLocked(true);
    bool wasActive = server.activeLocked();
    if (wasActive) {
      LOG_INFO("Stopping WebDAV server to enable TCP forwarding on {}", addr);
      // The server has to give up the address before the listener below can bind to it.
      server.stopLocked();
    }
    fw->Start();
    auto l = net::Listen(addr);
    if (!l) {
      // Nothing came on: this side is not the receiving end after all and serves again.
      fw->Stop();
      server.setRemoteLocked(false);
      if (wasActive) server.startLocked();
      return FailWrap(l.error(), "failed to create TCP listener on {}", addr);
    }
    LOG_INFO("TCP forwarder receiver listening on {} (relay port {}, room {})", addr, firstPort, firstRoom);
    {
      std::lock_guard g(mu_);
      // Must be set before the accept loop starts, because that thread copies forwarder_ once on
      // entry and uses the copy for every connection.
      forwarder_ = fw;
    }
    startAcceptLoop(std::move(*l));
    server.notifyProxyStateLocked(true);
  }
  {
    std::lock_guard g(mu_);
    forwarder_ = fw;
    tcpForwarding_ = true;
  }
  LOG_INFO("TCP forwarding successfully enabled on relay port {} (room {})", firstPort, firstRoom);
  return Ok();
}

void RelayForwarding::startAcceptLoop(std::unique_ptr<net::TcpListener> listener) {
  std::lock_guard g(mu_);
  // Each loop gets a fresh context; the one cancelled by an earlier stop would end the new loop at
  // once.
  listenerStop_ = Context::WithCancel(Context::Background());
  listener_ = std::move(listener);
  // The thread borrows the listener by raw pointer. That holds because stopAcceptLoop joins the
  // thread before the listener is destroyed.
  acceptLoop_ = std::jthread([this, l = listener_.get(), stop = listenerStop_] { acceptLocalConnections(l, stop); });
}

void RelayForwarding::stopAcceptLoop() {
  std::unique_ptr<net::TcpListener> l;
  std::jthread loop;
  {
    std::lock_guard g(mu_);
    // Cancelled before the listener is closed, so the failing Accept is recognised as a stop and
    // not logged as an error.
    if (listenerStop_) listenerStop_->Cancel();
    listenerStop_ = nullptr;
    l = std::move(listener_);
    loop = std::move(acceptLoop_);
  }
  if (l) (void)l->Close();
  // Joined without mu_, since the thread locks it on entry and would otherwise deadlock with a
  // stop that comes early.
  if (loop.joinable()) loop.join();
  if (l) LOG_DEBUG("TCP forwarder: old listener closed");
}

void RelayForwarding::acceptLocalConnections(net::TcpListener* listener, Ctx stop) {
  std::shared_ptr<TCPForwarder> fw;
  {
    std::lock_guard g(mu_);
    fw = forwarder_;
  }
  try {
    for (;;) {
      if (stop->Done()) {
        LOG_DEBUG("TCP listener stopped via stop channel");
        return;
      }
      auto c = listener->Accept();
      if (!c) {
        // Goes back to the check at the top of the loop, which logs the stop and returns.
        if (stop->Done()) continue;
        if (c.error().contains(net::kClosed)) {
          LOG_DEBUG("TCP listener stopped (forwarding disabled)");
          return;
        }
        LOG_ERROR("Failed to accept connection: {}", c.error());
        // Out of descriptors or the like: do not spin.
        stop->WaitFor(std::chrono::milliseconds(100));
        continue;
      }
      LOG_DEBUG("TCP forwarding: accepted connection from {}", (*c)->RemoteAddr());
      if (auto r = fw->ForwardConnection(*c); !r && !r.error().contains(net::kClosed)) {
        LOG_ERROR("Failed to forward connection: {}", r.error());
      }
    }
  } catch (const std::exception& e) {
    LOG_ERROR("acceptLocalConnections panic: {}", e.what());
  }
}

void RelayForwarding::Disable(WebDAVServer& server) {
  std::shared_ptr<TCPForwarder> fw;
  {
    std::lock_guard g(mu_);
    if (!tcpForwarding_) return;
  }
  LOG_INFO("Disabling TCP forwarding...");
  // Comes first so that no new connection reaches a forwarder being stopped, and so that the
  // address is free again for the server.
  stopAcceptLoop();
  {
    std::lock_guard g(mu_);
    fw = std::move(forwarder_);
    tcpForwarding_ = false;
  }
  if (fw) fw->Stop();
  bool wasReceiver = fw && !fw->IsSender();
  if (wasReceiver) server.setRemoteLocked(false);
  auto app = GetShellHooks().appCtx;
  // While the application is shutting down nothing is restarted. A missing context counts as still
  // running.
  if (!app || !app->Done()) {
    if (wasReceiver) server.notifyProxyStateLocked(false);
    if (!server.rootLocked().empty() && !server.addrLocked().empty()) {
      if (wasReceiver) {
        LOG_INFO("Restarting WebDAV server on {} for {} after disabling TCP forwarding", server.addrLocked(),
                 server.rootLocked());
      }
      server.startLocked();
    }
  }
  LOG_INFO("TCP forwarding disabled");
}

void RelayForwarding::UpdateAddr(WebDAVServer& server, const std::string& address) {
  std::shared_ptr<TCPForwarder> fw;
  {
    std::lock_guard g(mu_);
    fw = forwarder_;
  }
  if (!fw) return;
  if (fw->IsSender()) {
    fw->UpdateLocalServerAddr(address);
    LOG_INFO("TCP forwarder: updated local server address to {} (sender)", address);
    return;
  }
  {
    std::lock_guard g(mu_);
    if (!listener_) return;
  }
  std::string old = server.addrLocked();
  LOG_INFO("TCP forwarder: updating listener address from {} to {}", old, address);
  // The old listener goes first, which also allows rebinding the same address. The forwarder is
  // left alone, so streams already open carry on during the move.
  stopAcceptLoop();
  if (auto l = net::Listen(address)) {
    // Changed only once the new address is bound; after a failure the server keeps the old
    // address, which is then tried again below.
    server.setAddrLocked(address);
    LOG_INFO("TCP forwarder: new listener created on {}", address);
    startAcceptLoop(std::move(*l));
    LOG_INFO("TCP forwarder: restarted acceptLocalConnections with new listener");
    return;
  } else {
    LOG_ERROR("TCP forwarder: failed to create new listener on {}: {}", address, l.error());
  }
  if (auto l = net::Listen(old)) {
    LOG_INFO("TCP forwarder: restored listener on old address {}", old);
    startAcceptLoop(std::move(*l));
  }
}

bool RelayForwarding::Active() {
  std::lock_guard g(mu_);
  return tcpForwarding_ && forwarder_;
}

std::string RelayForwarding::ListenerAddr() {
  std::lock_guard g(mu_);
  return listener_ ? listener_->Addr() : "";
}

std::shared_ptr<RelayForwarding> InstallTCPForwarding(WebDAVServer& server) {
  auto f = std::make_shared<RelayForwarding>();
  server.SetForwarding(f);
  return f;
}

}  // namespace zorv::web
