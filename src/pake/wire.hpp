// The key-exchange message on the wire: one JSON object of 21 keys in a fixed order, coordinates as
// bare decimal numbers of any length, null where a value is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "pake/group.hpp"

namespace zorv::pake {

std::string WriteMessage(int role, const Group& group, const Point* x, const Point* y);

// What a receiver reads of a message: the role and the peer's blinded point (X at role 1, Y at
// role 0); everything else is ignored. A coordinate that is missing, null or implausibly long is
// absent (a null handle); such a point counts as not on the curve.
struct PeerMessage {
  int role = 0;
  BigNum u, v;
};

// Errors: the JSON reader's (an empty or cut-short text gives "unexpected end of JSON input"), or a
// value of the wrong kind for "Role" or the coordinates read.
Result<PeerMessage> ReadMessage(std::span<const uint8_t> text, bool readY);

}  // namespace zorv::pake
