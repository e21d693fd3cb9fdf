/*
 * Builds JSON text straight into a caller's string, without a JSON value for the whole object. Key
 * places the separator before each member, and Close ends the object.
 */
#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

namespace zorv {

void AppendJsonString(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

std::string& JsonObjectText::Key(std::string_view k) {
  out_ += sep_;
  sep_ = ',';
  out_ += '"';
  out_ += k;
  out_ += "\":";
  return out_;
}

void JsonObjectText::Quoted(std::string_view k, std::string_view v) {
  Key(k) += '"';
  out_ += v;
  out_ += '"';
}

void JsonObjectText::Close() {
  // The separator is still the brace only if Key never ran, so the opening brace is missing too.
  if (sep_ == '{') out_ += '{';
  out_ += '}';
}

}  // namespace zorv
