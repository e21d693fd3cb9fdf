#include "pake/wire.hpp"

#include <charconv>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "message/json.hpp"

namespace zorv::pake {
namespace {

// The key names, UTF-8: U+1D64 and U+1D65 mark the two coordinates, U+03B1 is alpha.
#define ZORV_U "\u1D64"
#define ZORV_V "\u1D65"
constexpr std::string_view kRole = "Role";
constexpr std::string_view kUu = "U" ZORV_U, kUv = "U" ZORV_V, kVu = "V" ZORV_U, kVv = "V" ZORV_V;
constexpr std::string_view kXu = "X" ZORV_U, kXv = "X" ZORV_V, kYu = "Y" ZORV_U, kYv = "Y" ZORV_V;
// Always null in this exchange, kept so every message has the full set of keys.
constexpr std::string_view kNullKeys[] = {
    "P", "Pw", "Vpw" ZORV_U, "Vpw" ZORV_V, "Upw" ZORV_U, "Upw" ZORV_V, "A\u03B1", "A\u03B1" ZORV_U,
    "A\u03B1" ZORV_V, "Z" ZORV_U, "Z" ZORV_V, "K"};
#undef ZORV_U
#undef ZORV_V

// No coordinate of these curves has more than 157 digits; longer text is refused before any
// conversion, which would be quadratic in its length.
constexpr size_t kMaxDigits = 200;

void put(std::string& out, std::string_view key, const BIGNUM* value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += value ? BNToDecimal(value) : "null";
}

using json = nlohmann::json;

// Collects the top-level keys the receiver reads; type errors are held until the whole text has
// proved to be JSON, so a syntax error always wins.
class Reader final : public nlohmann::json_sax<json> {
 public:
  PeerMessage out;
  std::optional<Error> typeError, syntaxError;

  bool null() override { return value(Kind::Null); }
  bool boolean(bool) override { return value(Kind::Bool); }
  bool number_integer(number_integer_t v) override { return value(Kind::Integer, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Kind::Integer, std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override {
    // Integers beyond 64 bits arrive here with their exact text.
    const bool integral = s.find_first_of(".eE") == std::string::npos;
    return value(integral ? Kind::Integer : Kind::Float, s);
  }
  bool string(string_t&) override { return value(Kind::String); }
  bool binary(binary_t&) override { return value(Kind::String); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    value(Kind::Object);
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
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
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (const auto* pe = dynamic_cast<const json::parse_error*>(&ex)) {
      syntaxError = message::JSONParseError(*pe, size_);
    } else {
      syntaxError = Error(fmt::format("invalid JSON at byte {}", position));
    }
    return false;
  }

  Reader(size_t size, bool readY) : size_(size), readY_(readY) {}

 private:
  enum class Kind { Null, Bool, Integer, Float, String, Object, Array };

  static const char* name(Kind k) {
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

  void wrongKind(Kind k, std::string_view want) {
    if (!typeError) {
      typeError = Error(fmt::format("cannot unmarshal {} into key-exchange field \"{}\" of type {}", name(k), key_, want));
    }
  }

  bool value(Kind k, std::string_view text = {}) {
    if (depth_ == 0) {
      if (k != Kind::Null && !typeError) {
        typeError = Error(fmt::format("cannot unmarshal {} into a key-exchange message", name(k)));
      }
      return true;
    }
    if (depth_ != 1) return true;
    if (key_ == kRole) {
      readRole(k, text);
    } else if (key_ == (readY_ ? kYu : kXu)) {
      readCoordinate(k, text, out.u);
    } else if (key_ == (readY_ ? kYv : kXv)) {
      readCoordinate(k, text, out.v);
    }
    return true;
  }

  void readRole(Kind k, std::string_view text) {
    if (k == Kind::Null) {
      out.role = 0;
      return;
    }
    int role = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), role);
    if (k != Kind::Integer || ec != std::errc() || end != text.data() + text.size()) {
      wrongKind(k, "int");
      return;
    }
    out.role = role;
  }

  void readCoordinate(Kind k, std::string_view text, BigNum& into) {
    into.reset();
    if (k == Kind::Null) return;
    if (k != Kind::Integer) {
      wrongKind(k, "big integer");
      return;
    }
    if (text.size() > kMaxDigits) return;
    if (auto n = BNFromDecimal(text)) into = std::move(*n);
  }

  size_t size_;
  bool readY_;
  size_t depth_ = 0;
  std::string key_;
};

}  // namespace

std::string WriteMessage(int role, const Group& group, const Point* x, const Point* y) {
  std::string out = fmt::format("{{\"{}\":{}", kRole, role);
  put(out, kUu, group.U().u.get());
  put(out, kUv, group.U().v.get());
  put(out, kVu, group.V().u.get());
  put(out, kVv, group.V().v.get());
  put(out, kXu, x ? x->u.get() : nullptr);
  put(out, kXv, x ? x->v.get() : nullptr);
  put(out, kYu, y ? y->u.get() : nullptr);
  put(out, kYv, y ? y->v.get() : nullptr);
  for (std::string_view k : kNullKeys) put(out, k, nullptr);
  out += '}';
  return out;
}

Result<PeerMessage> ReadMessage(std::span<const uint8_t> text, bool readY) {
  Reader reader(text.size(), readY);
  json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  if (reader.syntaxError) return std::unexpected(*reader.syntaxError);
  if (reader.typeError) return std::unexpected(*reader.typeError);
  return std::move(reader.out);
}

}  // namespace zorv::pake
