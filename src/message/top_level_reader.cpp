/*
 * Drives the JSON parser and passes on the values directly under a top-level object's keys,
 * finding its place by nesting depth and the latest key. Callbacks let parsing continue after a
 * type error, so Read can prefer a later syntax error. Nothing resets the state, so a reader
 * object serves one Read.
 */
#include "message/top_level_reader.hpp"

#include <fmt/format.h>

#include "message/json.hpp"

namespace zorv::message {
namespace {

const char* kindName(TopLevelReader::Kind k) {
  using Kind = TopLevelReader::Kind;
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Integer:
    case Kind::Float: return "number";
    case Kind::String: return "string";
    case Kind::Object: return "object";
    case Kind::Array: return "array";
  }
  return "value";
}

}  // namespace

Result<> TopLevelReader::Read(std::string_view text) {
  size_ = text.size();
  // Through the public face of the SAX interface: the callbacks themselves stay private here.
  nlohmann::json_sax<nlohmann::json>* sax = this;
  // The last argument makes trailing text after the value an error. The result is ignored because
  // parse_error has already stored the failure.
  nlohmann::json::sax_parse(text.begin(), text.end(), sax, nlohmann::detail::input_format_t::json, true);
  if (syntaxError_) return std::unexpected(*syntaxError_);
  if (typeError_) return std::unexpected(*typeError_);
  return Ok();
}

void TopLevelReader::fail(Error e) {
  if (!typeError_) typeError_ = std::move(e);
}

void TopLevelReader::wrongKind(const std::string& key, Kind kind, std::string_view type) {
  fail(Error(fmt::format("cannot unmarshal {} into {} \"{}\" of type {}", kindName(kind), field_, key, type)));
}

bool TopLevelReader::number_float(number_float_t, const string_t& s) {
  // Integers beyond 64 bits arrive here with their exact text.
  const bool integral = s.find_first_of(".eE") == std::string::npos;
  return value(integral ? Kind::Integer : Kind::Float, s);
}

bool TopLevelReader::string(string_t& s) {
  if (depth_ == 1 && topObject_ && memberString(key_, s)) return true;
  return value(Kind::String);
}

bool TopLevelReader::start_object(std::size_t) {
  if (depth_ == 0) {
    topObject_ = true;
  } else {
    // Reported before the depth grows, so an object under a top-level key still counts as depth 1
    // and its contents as deeper.
    value(Kind::Object);
  }
  ++depth_;
  return true;
}

bool TopLevelReader::key(string_t& k) {
  if (depth_ == 1) key_ = std::move(k);
  return true;
}

bool TopLevelReader::end_object() {
  --depth_;
  return true;
}

bool TopLevelReader::start_array(std::size_t) {
  // A top-level array leaves topObject_ false, so its elements, also at depth 1, are not mistaken
  // for members.
  value(Kind::Array);
  ++depth_;
  return true;
}

bool TopLevelReader::end_array() {
  --depth_;
  return true;
}

bool TopLevelReader::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&ex)) {
    syntaxError_ = JSONParseError(*pe, size_);
  } else {
    syntaxError_ = refused(position, ex);
  }
  // False stops the parser.
  return false;
}

bool TopLevelReader::value(Kind k, std::string_view text) {
  if (depth_ == 0) {
    if (k != Kind::Null) fail(Error(fmt::format("cannot unmarshal {} into {}", kindName(k), whole_)));
    return true;
  }
  if (depth_ == 1 && topObject_) member(key_, k, text);
  return true;
}

}  // namespace zorv::message
