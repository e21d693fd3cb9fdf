// A small blocking HTTP/1.1 client for talking to a peer's WebDAV server: one request per
// connection, an optional time limit over the whole exchange, bodies streamed from a reader so an
// upload of any size keeps memory flat. Certificates are not verified unless the request asks for
// it: the peer's server serves a self-signed one, behind the transfer's own encryption.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::web {

// An http or https URL taken apart; path is kept as written (escaped), "/" when empty.
struct DavURL {
  std::string scheme, host, port, path, query, fragment;
  // host:port as written in a Host header (IPv6 in brackets, the default port left out).
  std::string Authority() const;
  std::string String() const;
  // The same server with another (escaped) path.
  DavURL WithPath(std::string p) const;
};
Result<DavURL> ParseDavURL(std::string_view raw);

// Fills buf with the next bytes of a body; 0 at its end.
using DavBodyReader = std::function<Result<size_t>(std::span<char> buf)>;

struct DavRequest {
  std::string method;
  DavURL url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // used when reader is empty
  DavBodyReader reader;
  std::optional<uint64_t> length;  // with a reader: the announced length; none sends it chunked
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange; none: no limit
  Ctx ctx;  // ends the exchange early
  size_t maxAnswer = 64u << 20;
  // https: check the server's chain against the system's trust store and its name against the
  // host (for public services such as the release page, where nothing else authenticates it).
  bool verifyPeer = false;
};

struct DavAnswer {
  int status = 0;
  std::string body;
};

Result<DavAnswer> DavDo(const DavRequest& req);

}  // namespace zorv::web
