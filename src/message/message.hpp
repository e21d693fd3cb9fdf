// One session message and its frame payload: JSON, then raw Huffman-only DEFLATE, then the session
// cipher once the session has a key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zorv::comm {
class Comm;
}

namespace zorv::message {

using Type = std::string;

// JSON keys "t", "m", "b", "b2", "n" in that order; an empty value (empty string or byte string,
// zero) is left out. Byte strings travel as standard Base64.
struct Message {
  std::string Type{};
  std::string Message{};
  std::vector<uint8_t> Bytes{};
  std::vector<uint8_t> Bytes2{};
  int64_t Num = 0;

  // The JSON text, as written to the log.
  std::string String() const;
};

bool operator==(const Message& a, const Message& b);

// The session key: std::nullopt while it is absent (before the key exchange). A present key is
// always used, so a present but empty key fails in the cipher rather than sending in the clear.
using Key = std::optional<std::vector<uint8_t>>;

std::string ToJSON(const Message& m);
// Unknown keys are ignored and null counts as absent. Errors: the reader's (an empty or cut-short
// text gives "unexpected end of JSON input"), or a value of the wrong kind.
Result<Message> FromJSON(std::string_view text);

Result<std::vector<uint8_t>> Encode(const Key& key, const Message& m);
// With a key, a cipher failure comes back unchanged ("message authentication failed",
// "incorrect passphrase").
Result<Message> Decode(const Key& key, std::span<const uint8_t> payload);

// Encodes and writes one frame; the error of either step.
Result<> Send(comm::Comm& comm, const Key& key, const Message& m);

}  // namespace zorv::message
