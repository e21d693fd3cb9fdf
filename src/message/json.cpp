#include "message/json.hpp"

#include <string>

namespace zorv::message {

Error JSONParseError(const nlohmann::json::parse_error& e, size_t inputSize) {
  // The reader's position is one past the byte it choked on; past the end means it ran out.
  if (e.byte > inputSize) return Error(std::string(kErrUnexpectedEnd));
  std::string_view what = e.what();
  if (auto dash = what.find(" - "); dash != std::string_view::npos) {
    what.remove_prefix(dash + 3);
  } else if (auto colon = what.find(": "); colon != std::string_view::npos) {
    what.remove_prefix(colon + 2);
  }
  return Error(fmt::format("invalid JSON at byte {}: {}", e.byte, what));
}

}  // namespace zorv::message
