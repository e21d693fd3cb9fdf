#include "message/message.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "compress/compress.hpp"
#include "crypt/crypt.hpp"
#include "message/base64.hpp"
#include "message/json.hpp"

namespace zorv::message {
namespace {

using json = nlohmann::ordered_json;

// Reads the five keys straight off the parser: nothing else of the text is ever built, so a
// peer's frame of deep or wide JSON under an unknown key costs no memory beyond the text itself.
// Type errors are held until the whole text has proved to be JSON, so a syntax error always wins.
class Reader final : public nlohmann::json_sax<json> {
 public:
  explicit Reader(size_t size) : size_(size) {}

  Message out;
  std::optional<Error> typeError, syntaxError;

  bool null() override { return value(Kind::Null); }
  bool boolean(bool) override { return value(Kind::Bool); }
  bool number_integer(number_integer_t v) override {
    if (!member("n")) return value(Kind::Number);
    out.Num = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (member("n") && v <= uint64_t(INT64_MAX)) {
      out.Num = static_cast<int64_t>(v);
      return true;
    }
    return value(Kind::Number);
  }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Float); }
  bool string(string_t& s) override {
    if (member("t")) out.Type = std::move(s);
    else if (member("m")) out.Message = std::move(s);
    else if (member("b")) readBytes(s, out.Bytes);
    else if (member("b2")) readBytes(s, out.Bytes2);
    else return value(Kind::String);
    return true;
  }
  bool binary(binary_t&) override { return value(Kind::String); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topObject_ = true;
    else value(Kind::Object);
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(Kind::Array);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (const auto* pe = dynamic_cast<const json::parse_error*>(&ex)) {
      syntaxError = JSONParseError(*pe, size_);
    } else {
      // Well-formed text the reader still refuses, such as a number beyond a double ("1e999").
      std::string_view what = ex.what();
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
      syntaxError = Error(fmt::format("invalid JSON: {}", what));
    }
    return false;
  }

 private:
  enum class Kind { Null, Bool, Number, Float, String, Object, Array };

  static const char* name(Kind k) {
    switch (k) {
      case Kind::Null: return "null";
      case Kind::Bool: return "bool";
      case Kind::Number:
      case Kind::Float: return "number";
      case Kind::String: return "string";
      case Kind::Object: return "object";
      case Kind::Array: return "array";
    }
    return "value";
  }

  // A value right under one of the five keys of the top-level object.
  bool member(std::string_view k) const { return depth_ == 1 && topObject_ && key_ == k; }

  void fail(Error e) {
    if (!typeError) typeError = std::move(e);
  }

  void readBytes(const std::string& text, std::vector<uint8_t>& into) {
    auto decoded = Base64Decode(text);
    if (decoded) into = std::move(*decoded);
    else fail(decoded.error());
  }

  // Any value that the callbacks above did not take: null under a known key counts as absent,
  // every other kind there is an error, and values anywhere else are skipped.
  bool value(Kind k) {
    if (depth_ == 0) {
      if (k != Kind::Null) fail(Error(fmt::format("cannot unmarshal {} into a message", name(k))));
      return true;
    }
    if (depth_ != 1 || !topObject_ || k == Kind::Null) return true;
    std::string_view want = key_ == "t" || key_ == "m" ? "string"
                            : key_ == "b" || key_ == "b2" ? "bytes"
                            : key_ == "n" ? "int64"
                                          : "";
    if (!want.empty()) {
      fail(Error(fmt::format("cannot unmarshal {} into message field \"{}\" of type {}", name(k), key_, want)));
    }
    return true;
  }

  size_t size_;
  size_t depth_ = 0;
  bool topObject_ = false;
  std::string key_;
};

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
  Reader reader(text.size());
  json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  if (reader.syntaxError) return std::unexpected(*reader.syntaxError);
  if (reader.typeError) return std::unexpected(*reader.typeError);
  return std::move(reader.out);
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
