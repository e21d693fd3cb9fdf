// The WebDAV panel's addresses: the link and listening address of a host and port choice, the
// local-peer mark of chat page links, and the chat page to open.
#pragma once

#include <string>

namespace zorv::app {

struct DefWeb {
  std::string hostPort;  // the link's text: host, or host:port ("[v6]:port")
  std::string url;       // scheme (with "s" for TLS) :// hostPort path
  std::string listen;    // the server's listening address: always with a port
};
// Empty port: "8080", or "8443" with TLS; port "80" leaves the port out of the link.
DefWeb defWeb(const std::string& scheme, bool tls, const std::string& host, const std::string& port,
              const std::string& path);
// Adds or replaces the query parameter peer=local (query re-encoded in key order) unless this
// instance is the receiving end of a tunnel; a text that is no URL comes back unchanged.
std::string markLocalPeer(const std::string& url);

// The page opened on the first chat message (empty: none). Any thread.
std::string chatPageURL();
void setChatPageURL(std::string url);

}  // namespace zorv::app
