// Client dialers for the two proxy kinds a relay connection may go through: SOCKS5 (RFC 1928,
// with RFC 1929 user name and password) and an HTTP CONNECT tunnel (Basic proxy authorisation).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/net.hpp"

namespace zorv::net {

// The parts of a proxy URL "scheme://[user[:password]@]host[:port][/...]" that a dialer uses.
struct URL {
  std::string scheme;    // lower case
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;      // "host:port" or "host" exactly as written (IPv6 in brackets)

  // host with the port filled in when the URL had none.
  std::string HostPort(std::string_view defaultPort) const;
  // The URL with a password shown as "xxxxx", safe for logs and error texts.
  std::string Redacted() const;
};

// Errors read like "parse \"socks5://u:xxxxx@h:x\": invalid port \":x\" after host"; a password
// in the input never appears in them.
Result<URL> ParseURL(std::string_view raw);
// raw with the password of its user part (if any) replaced by "xxxxx"; works on text that does
// not even parse.
std::string RedactURL(std::string_view raw);

// Connects to address ("host:port") through the SOCKS5 proxy of url (default port 1080). Host
// names are handed to the proxy unresolved. timeout bounds the connection to the proxy and the
// handshake together (zero: none).
Result<Conn> DialSocks5(const URL& url, std::string_view address, std::chrono::milliseconds timeout);
// Opens a CONNECT tunnel to address through the HTTP proxy of url (default port 80), with
// Proxy-Authorization: Basic when the URL has a user part.
Result<Conn> DialHTTPConnect(const URL& url, std::string_view address, std::chrono::milliseconds timeout);

}  // namespace zorv::net
