// Internal to the HTTP transport: the answers of the request loop, small bodies whole and files
// streamed in chunks. Beast's serializer makes the bytes before the body (http_write_head.cpp);
// the writes only write bytes (http_write.cpp), over the connection's byte stream.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "web/http_server_impl.hpp"

namespace zorv::web::httpdetail {

// A small answer's status line and fields and the blank line, with the whole answer chunked in
// it when its fields ask for chunks; `body` says whether resp.body follows as it stands.
struct AnswerHead {
  std::string bytes;
  bool body = false;
};
AnswerHead SimpleHead(const Request& req, Response& resp, unsigned version, bool keepAlive);
// The same for a body streamed from its file, which follows unless the request was HEAD.
std::string FileHead(const Request& req, const Response& resp, unsigned version, bool keepAlive);
// The interim "100 Continue".
std::string ContinueHead(unsigned version);

// The answer, written whole or streamed from its file; false once the connection failed.
boost::asio::awaitable<bool> WriteSimple(ByteStream& stream, const Request& req, Response& resp, unsigned version,
                                         bool keepAlive);
// The interim "100 Continue".
boost::asio::awaitable<bool> WriteContinue(ByteStream& stream, unsigned version);

}  // namespace zorv::web::httpdetail
