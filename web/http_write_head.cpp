// The bytes before an answer's body, made by Beast's serializer once for both streams.
#include <sstream>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "web/http_messages.hpp"
#include "web/http_write.hpp"

namespace zorv::web::httpdetail {

namespace http = boost::beast::http;

namespace {

// Prints a Beast message to text. Given only the header part of a message, it stops after the
// blank line.
template <class Message>
std::string Serialized(const Message& m) {
  std::ostringstream out;
  out << m;
  return std::move(out).str();
}

}  // namespace

// Moves resp.body into a Beast message so that the length is worked out from it, and back
// afterwards for the caller to write.
AnswerHead SimpleHead(const Request& req, Response& resp, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{http::int_to_status(unsigned(resp.status)), version};
  for (auto& f : resp.headers) res.set(f.name_string(), f.value());
  // A HEAD answer that names its length keeps it: the body it describes is not sent.
  bool headLength = req.method == "HEAD" && resp.headers.count(http::field::content_length);
  res.body() = std::move(resp.body);
  if (!headLength) res.prepare_payload();
  res.keep_alive(keepAlive);
  res.set(http::field::server, "Zorv");
  AnswerHead head;
  if (res.chunked() && !headLength) {
    head.bytes = Serialized(res);
    return head;
  }
  head.bytes = Serialized(res.base());
  // False for a HEAD answer that states its own length, so the caller sends the head alone.
  head.body = !headLength;
  resp.body = std::move(res.body());
  return head;
}

std::string FileHead(const Request& req, const Response& resp, unsigned version, bool keepAlive) {
  http::response<http::empty_body> res{http::int_to_status(unsigned(resp.status)), version};
  for (auto& f : resp.headers) res.set(f.name_string(), f.value());
  res.keep_alive(keepAlive);
  res.set(http::field::server, "Zorv");
  // Comes after the copied fields and replaces a length among them; a HEAD answer keeps the one it
  // was given.
  if (req.method != "HEAD") res.content_length(uint64_t(resp.length));
  return Serialized(res.base());
}

// Version 11 gives the line "HTTP/1.1 100 Continue" and the blank line, with no fields.
std::string ContinueHead(unsigned version) {
  http::response<http::empty_body> cont{http::status::continue_, version};
  return Serialized(cont.base());
}

}  // namespace zorv::web::httpdetail
