// Stand-ins for the web services until the built-in server exists: no chat client is ever
// connected and the server is never active.
#include "base/log.hpp"
#include "web_services.hpp"

namespace zorv::app {

void broadcastClose(const std::function<void()>&) { LOG_DEBUG("broadcastClose clients={}", 0); }

bool WebDAVServer::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

Result<> WebDAVServer::Stop() {
  broadcastClose({});
  std::lock_guard lock(mu_);
  return {};
}

WebDAVServer& davServer() {
  static WebDAVServer server;
  return server;
}

ChatStorage& chatStorage() {
  static ChatStorage s;
  return s;
}

VideoCallStorage& videoCallStorage() {
  static VideoCallStorage s;
  return s;
}

}  // namespace zorv::app
