#include "message/message.hpp"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "compress/compress.hpp"
#include "crypt/crypt.hpp"
#include "message/base64.hpp"
#include "message/top_level_reader.hpp"

namespace zorv::message {
namespace {

using json = nlohmann::ordered_json;

// The five keys of a session message; everything else of the text is skipped unread.
class Reader final : public TopLevelReader {
 public:
  Reader() : TopLevelReader("a message", "message field") {}

  Message out;

 private:
  bool memberString(const std::string& key, std::string& s) override {
    if (key == "t") out.Type = std::move(s);
    else if (key == "m") out.Message = std::move(s);
    else if (key == "b") readBytes(s, out.Bytes);
    else if (key == "b2") readBytes(s, out.Bytes2);
    else return false;
    return true;
  }

  // Null under a known key counts as absent; every other kind there is an error.
  void member(const std::string& key, Kind k, std::string_view text) override {
    if (k == Kind::Null) return;
    if (key == "n" && k == Kind::Integer) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) {
        out.Num = v;
        return;
      }
    }
    std::string_view want = key == "t" || key == "m" ? "string"
                            : key == "b" || key == "b2" ? "bytes"
                            : key == "n" ? "int64"
                                         : "";
    if (!want.empty()) wrongKind(key, k, want);
  }

  Error refused(size_t, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    return Error(fmt::format("invalid JSON: {}", what));
  }

  void readBytes(const std::string& text, std::vector<uint8_t>& into) {
    auto decoded = Base64Decode(text);
    if (decoded) into = std::move(*decoded);
    else fail(decoded.error());
  }
};

const char* how(const Key& key) { return key ? "encrypted" : "unencrypted"; }

}  // namespace

bool operator==(const Message& a, const Message& b) {
  return a.Type == b.Type && a.Message == b.Message && a.Bytes == b.Bytes && a.Bytes2 == b.Bytes2 && a.Num == b.Num;
}

std::string ToJSON(const Message& m) {
  // The text of the JSON object with these keys in this order, written directly: a file list of
  // megabytes in "b" went through nlohmann's escaping character by character.
  std::string out;
  std::string b = m.Bytes.empty() ? std::string() : Base64Encode(m.Bytes);
  std::string b2 = m.Bytes2.empty() ? std::string() : Base64Encode(m.Bytes2);
  out.reserve(32 + m.Type.size() + m.Message.size() + b.size() + b2.size());
  JsonObjectText o(out);
  if (!m.Type.empty()) AppendJsonString(o.Key("t"), m.Type);
  if (!m.Message.empty()) AppendJsonString(o.Key("m"), m.Message);
  if (!b.empty()) o.Quoted("b", b);
  if (!b2.empty()) o.Quoted("b2", b2);
  if (m.Num != 0) o.Key("n") += std::to_string(m.Num);
  o.Close();
  return out;
}

std::string Message::String() const { return ToJSON(*this); }

namespace {

// The text exactly as ToJSON writes it (no space, each key once, strings without escapes or
// non-ASCII bytes, "n" a plain integer) read in one pass; nullopt for anything else, which the
// general reader then takes with its own rules and errors. A file list of megabytes in "b" went
// through the general reader character by character.
std::optional<Message> readOwnForm(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  Message out;
  size_t i = 1;
  if (text.size() == 2) return out;
  unsigned seen = 0;
  // A string without escapes, control or non-ASCII characters, from the opening quote at i.
  auto plainString = [&](std::string_view& value) {
    if (i >= text.size() || text[i] != '"') return false;
    const size_t start = ++i;
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    if (i >= text.size()) return false;
    value = text.substr(start, i - start);
    ++i;
    return true;
  };
  for (;;) {
    std::string_view key, value;
    if (!plainString(key) || i >= text.size() || text[i++] != ':') return std::nullopt;
    const unsigned bit = key == "t" ? 1 : key == "m" ? 2 : key == "b" ? 4 : key == "b2" ? 8 : key == "n" ? 16 : 0;
    if (bit == 0 || (seen & bit)) return std::nullopt;
    seen |= bit;
    if (bit == 16) {
      const size_t start = i;
      if (i < text.size() && text[i] == '-') ++i;
      const size_t digits = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      if (i == digits || (text[digits] == '0' && i - digits > 1)) return std::nullopt;
      auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, out.Num);
      if (ec != std::errc() || end != text.data() + i) return std::nullopt;
    } else {
      if (!plainString(value)) return std::nullopt;
      if (bit == 1) {
        out.Type = value;
      } else if (bit == 2) {
        out.Message = value;
      } else {
        auto decoded = Base64Decode(value);
        if (!decoded) return std::nullopt;
        (bit == 4 ? out.Bytes : out.Bytes2) = std::move(*decoded);
      }
    }
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '}') return i + 1 == text.size() ? std::optional<Message>(std::move(out)) : std::nullopt;
    if (text[i++] != ',') return std::nullopt;
  }
}

}  // namespace

Result<Message> FromJSON(std::string_view text) {
  if (auto own = readOwnForm(text)) return std::move(*own);
  Reader reader;
  TRY(reader.Read(text));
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
