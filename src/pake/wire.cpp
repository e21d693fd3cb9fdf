/*
 * Translates between the exchange's points and their JSON text. Writing is plain string building
 * in a fixed key order, so coordinates far beyond 64 bits come out as bare numbers. Reading goes
 * through a TopLevelReader subclass that picks out the role and one point, X or Y depending on the
 * receiver, and collects them in a PeerMessage. It judges only the kind and length of a value;
 * whether the numbers form a point is left to the group's Valid.
 */
#include "pake/wire.hpp"

#include <charconv>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "message/top_level_reader.hpp"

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

// Starts with a comma, so a member must already have been written; WriteMessage puts the role
// first for that reason. The key is copied without escaping, which holds for the constant names
// used here.
void put(std::string& out, std::string_view key, const BIGNUM* value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += value ? BNToDecimal(value) : "null";
}

// Collects the top-level keys the receiver reads.
class Reader final : public message::TopLevelReader {
 public:
  explicit Reader(bool readY) : TopLevelReader("a key-exchange message", "key-exchange field"), readY_(readY) {}

  PeerMessage out;

 private:
  // With readY set, the X keys are skipped like unknown ones, so role 0 does not compare the X
  // echoed by its peer with its own.
  void member(const std::string& key, Kind k, std::string_view text) override {
    if (key == kRole) {
      readRole(key, k, text);
    } else if (key == (readY_ ? kYu : kXu)) {
      readCoordinate(key, k, text, out.u);
    } else if (key == (readY_ ? kYv : kXv)) {
      readCoordinate(key, k, text, out.v);
    }
  }

  Error refused(size_t position, const nlohmann::detail::exception&) override {
    return Error(fmt::format("invalid JSON at byte {}", position));
  }

  void readRole(const std::string& key, Kind k, std::string_view text) {
    if (k == Kind::Null) {
      out.role = 0;
      return;
    }
    int role = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), role);
    // The whole text has to be consumed and fit an int: 1 is accepted, while 99999999999 overflows
    // and is reported as the wrong kind.
    if (k != Kind::Integer || ec != std::errc() || end != text.data() + text.size()) {
      wrongKind(key, k, "int");
      return;
    }
    out.role = role;
  }

  void readCoordinate(const std::string& key, Kind k, std::string_view text, BigNum& into) {
    // Cleared first, so that null, overlong or unconvertible text leaves the coordinate absent and
    // no earlier value remains.
    into.reset();
    if (k == Kind::Null) return;
    if (k != Kind::Integer) {
      wrongKind(key, k, "big integer");
      return;
    }
    // Not an error at this point: the handle stays null and Pake::Update then reports the point as
    // not on the curve.
    if (text.size() > kMaxDigits) return;
    if (auto n = BNFromDecimal(text)) into = std::move(*n);
  }

  bool readY_;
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
  Reader reader(readY);
  TRY(reader.Read(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())));
  return std::move(reader.out);
}

}  // namespace zorv::pake
