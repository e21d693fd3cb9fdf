// The WebDAV panel's two listeners on a server's chat WebSocket: wsChat hears chat messages (the
// panel opens the chat page on the first), wsRefreshRemote hears the peer's "refresh" notices
// (the panel reloads the peer's tree). Each redials while its condition holds and returns when
// the condition fails, ctx ends or the application is ending. A server's "close" notice ends the
// connection at once, and the next dial waits the redial pause (the server is stopping).
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"

namespace zorv::app {

// hook gets each chat message's text frame; the history array and the "refresh" and "close"
// notices are skipped. Runs while the own server is active or forwarding is on.
void wsChat(const Ctx& ctx, const std::string& base, const std::function<void(const std::string&)>& hook);
// refresh runs for each "refresh" notice, other for every other message but the history. Runs
// while this instance is the receiving end of a tunnel or forwarding is on. Either may be empty.
void wsRefreshRemote(const Ctx& ctx, const std::string& base, const std::function<void()>& refresh,
                     const std::function<void(const std::string&)>& other);

}  // namespace zorv::app
