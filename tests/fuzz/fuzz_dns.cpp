// DNS responses as the resolver gets them from a server. The first byte picks the record type
// (bit 0) and the name asked for (bits 1-2); the response's own id is taken as the one asked, so
// every input reaches the question check.
#include <arpa/inet.h>

#include <array>
#include <string_view>

#include "fuzz_common.hpp"
#include "models/dns_message.hpp"

using namespace zorv;

static int Run(uint8_t selector, std::span<const uint8_t> msg) {
  static constexpr std::array<std::string_view, 4> kNames = {"relay.example.com", "example.com.", "a",
                                                             "Mixed.Case.Example.Org"};
  const auto type = (selector & 1) ? models::DNSType::AAAA : models::DNSType::A;
  const auto name = kNames[(selector >> 1) & 3];
  const uint16_t id = msg.size() >= 2 ? static_cast<uint16_t>(msg[0] << 8 | msg[1]) : 0;

  auto answer = models::ParseDNSResponse(msg, id, name, type);
  if (!answer) return 0;
  if (answer->truncated) FUZZ_CHECK(answer->addresses.empty());
  for (const auto& a : answer->addresses) {
    uint8_t buf[16];
    FUZZ_CHECK(inet_pton(type == models::DNSType::A ? AF_INET : AF_INET6, a.c_str(), buf) == 1);
  }
  return 0;
}

ZORV_FUZZ_SELECTED_TARGET(Run)
