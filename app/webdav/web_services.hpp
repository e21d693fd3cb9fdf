// The web services as the graphical shell uses them: the one built-in server (web::davServer)
// with the chat, the call routes and forwarding installed on it, and the process-wide send view
// refresh that the server's request logger and the call recorder reach through the shell hooks.
#pragma once

#include <functional>

#include "web/chat.hpp"
#include "web/server.hpp"

namespace zorv::app {

inline web::WebDAVServer& davServer() { return web::davServer; }

// Tells every connected chat client to close, then runs then (only when one was connected).
inline void broadcastClose(const std::function<void()>& then) { web::broadcastClose(then); }

// Gives the web layer the shell's values (application context, keep-awake, storage root,
// staging folder, icon, send view refresh) and installs the chat, the call routes and
// forwarding on davServer. The routes are installed once; the values are given again on every
// call (tests replace the application context between cases). Call before the first Start.
void installWebServices();
// Draws the favicon and gives it to the web layer, which serves none until then; start-up calls
// it after the first paint (rendering and encoding it cost more than a tab of the window).
void installWebIcon();

// The send view refresh handler of the latest Send tab build (empty: nothing to refresh). Any
// thread; the handler hands its work to the GUI thread itself.
void setRefreshSendView(std::function<void()> fn);
void refreshSendView();

}  // namespace zorv::app
