// Helpers shared by the socket sources; not part of the package's interface.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace zorv::net::detail {

// "connection refused" for ECONNREFUSED: the C library's text with a lower-case first letter.
std::string errnoText(int err);
// "127.0.0.1:80", "[::1]:80"; IPv4-mapped IPv6 addresses print in their IPv4 form.
std::string sockaddrText(const sockaddr* sa);
std::string localText(int fd);
std::string peerText(int fd);
// Milliseconds for poll until t (rounded up, so a wait never ends just before its deadline);
// -1 for no deadline (nanos == 0), 0 when already passed.
int pollTimeout(int64_t nanos);
int64_t toNanos(std::chrono::steady_clock::time_point t);

}  // namespace zorv::net::detail
