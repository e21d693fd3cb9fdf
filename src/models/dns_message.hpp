// A minimal DNS message codec: one question out (A or AAAA), the addresses back. Responses come
// from the network, so parsing checks every length against the buffer and refuses any name whose
// compression pointers do not strictly point backwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::models {

enum class DNSType : uint16_t { A = 1, AAAA = 28 };

// A standard recursive query for name (a trailing dot is optional). Fails on a name that cannot
// be encoded (empty label, label over 63 bytes, name over 255 bytes).
Result<std::vector<uint8_t>> BuildDNSQuery(uint16_t id, std::string_view name, DNSType type);

struct DNSAnswer {
  std::vector<std::string> addresses;  // textual IPs of the wanted type, in answer order
  bool truncated = false;              // TC bit: the full answer needs TCP
};

// Parses the response to BuildDNSQuery(id, name, type). The id and the question must match;
// CNAME chains in the answer section are followed from the question name. A server failure or
// an unknown name is an error; a valid answer without addresses is not.
Result<DNSAnswer> ParseDNSResponse(std::span<const uint8_t> msg, uint16_t id, std::string_view name,
                                   DNSType type);

}  // namespace zorv::models
