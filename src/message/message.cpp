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

Result<Message> FromJSON(std::string_view text) {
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
