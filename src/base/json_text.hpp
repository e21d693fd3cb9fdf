#pragma once

#include <string>
#include <string_view>

namespace zorv {

// Appends `s` as a JSON string exactly as nlohmann's dump writes it (UTF-8 kept, bad bytes
// replaced): plain printable ASCII is copied, anything else is left to nlohmann, so the text is the
// same either way and a file name from a foreign system cannot stop the message.
void AppendJsonString(std::string& out, std::string_view s);

// Writes one JSON object's keys in the order they are given, for texts too large to go through a
// JSON value first.
class JsonObjectText {
 public:
  explicit JsonObjectText(std::string& out) : out_(out) {}
  // Starts the member `k`; the caller appends its value.
  std::string& Key(std::string_view k);
  // The member `k` with `v` between quotes, for text that needs no escape (base64).
  void Quoted(std::string_view k, std::string_view v);
  // Ends the object ("{}" when no member was written).
  void Close();

 private:
  std::string& out_;
  char sep_ = '{';
};

}  // namespace zorv
