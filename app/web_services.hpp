// What the shell needs of the web services: telling chat clients to close, and stopping the one
// built-in server at shutdown.
#pragma once

#include <functional>
#include <mutex>

#include "base/error.hpp"

namespace zorv::app {

// Tells every connected chat client to close, then runs then (only when one was connected).
void broadcastClose(const std::function<void()>& then);

class WebDAVServer {
 public:
  bool active() const;
  // Stops an active server; an inactive one is left alone and gives no error.
  Result<> Stop();

 private:
  mutable std::mutex mu_;
  bool active_ = false;
};

WebDAVServer& davServer();

// The chat's message store and the call rooms, empty until the web services fill them.
struct ChatStorage {};
struct VideoCallStorage {};
ChatStorage& chatStorage();
VideoCallStorage& videoCallStorage();

}  // namespace zorv::app
