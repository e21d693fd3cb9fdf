#include "message/message.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "compress/compress.hpp"
#include "crypt/crypt.hpp"
#include "message/base64.hpp"
#include "message/json.hpp"

namespace zorv::message {
namespace {

using json = nlohmann::ordered_json;

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_float: return "number";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

std::unexpected<Error> wrongKind(const json& v, std::string_view key, std::string_view want) {
  return Failf("cannot unmarshal {} into message field \"{}\" of type {}", kindName(v), key, want);
}

Result<> readString(const json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return wrongKind(v, key, "string");
  out = v.get_ref<const std::string&>();
  return Ok();
}

Result<> readBytes(const json& v, std::string_view key, std::vector<uint8_t>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return wrongKind(v, key, "bytes");
  auto decoded = Base64Decode(v.get_ref<const std::string&>());
  if (!decoded) return std::unexpected(decoded.error());
  out = std::move(*decoded);
  return Ok();
}

Result<> readNum(const json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return Ok();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return Ok();
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return Ok();
  }
  return wrongKind(v, key, "int64");
}

const char* how(const Key& key) { return key ? "encrypted" : "unencrypted"; }

}  // namespace

bool operator==(const Message& a, const Message& b) {
  return a.Type == b.Type && a.Message == b.Message && a.Bytes == b.Bytes && a.Bytes2 == b.Bytes2 && a.Num == b.Num;
}

std::string ToJSON(const Message& m) {
  json j = json::object();
  if (!m.Type.empty()) j["t"] = m.Type;
  if (!m.Message.empty()) j["m"] = m.Message;
  if (!m.Bytes.empty()) j["b"] = Base64Encode(m.Bytes);
  if (!m.Bytes2.empty()) j["b2"] = Base64Encode(m.Bytes2);
  if (m.Num != 0) j["n"] = m.Num;
  // Text that is not UTF-8 (a file name from a foreign system) must not stop the message.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Message::String() const { return ToJSON(*this); }

Result<Message> FromJSON(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    return std::unexpected(JSONParseError(e, text.size()));
  } catch (const json::exception& e) {
    // Well-formed text the reader still refuses, such as a number beyond a double ("1e999"); a
    // peer's message must never get past here as an exception.
    std::string_view what = e.what();
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    return Failf("invalid JSON: {}", what);
  }
  Message m;
  if (j.is_null()) return m;
  if (!j.is_object()) return Failf("cannot unmarshal {} into a message", kindName(j));
  for (const auto& [key, value] : j.items()) {
    if (key == "t") {
      TRY(readString(value, key, m.Type));
    } else if (key == "m") {
      TRY(readString(value, key, m.Message));
    } else if (key == "b") {
      TRY(readBytes(value, key, m.Bytes));
    } else if (key == "b2") {
      TRY(readBytes(value, key, m.Bytes2));
    } else if (key == "n") {
      TRY(readNum(value, key, m.Num));
    }
  }
  return m;
}

Result<std::vector<uint8_t>> Encode(const Key& key, const Message& m) {
  const std::string text = ToJSON(m);
  auto compressed = compress::Compress(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  LOG_DEBUG("writing {} message ({})", m.Type, how(key));
  if (!key) return compressed;
  return crypt::Encrypt(compressed, *key);
}

Result<Message> Decode(const Key& key, std::span<const uint8_t> payload) {
  std::vector<uint8_t> plain;
  if (key) {
    auto opened = crypt::Decrypt(payload, *key);
    if (!opened) return std::unexpected(opened.error());
    plain = compress::Decompress(*opened);
  } else {
    plain = compress::Decompress(payload);
  }
  Message m = TRY(FromJSON(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())));
  LOG_DEBUG("read {} message ({})", m.Type, how(key));
  return m;
}

}  // namespace zorv::message
