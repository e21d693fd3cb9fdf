/*
 * Packs tunnel messages into flat records and unpacks them: a type byte, eight bytes of id, four
 * of payload length, both big-endian, then the payload. Decode must read the same offsets that
 * Encode writes.
 */
#include "tunnel/tunnel.hpp"

namespace zorv::wormhole::tunnel {

std::string TunnelAddr::String() const { return fmt::format("tunnel:{}", id); }

std::vector<uint8_t> Encode(FrameType type, uint64_t id, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kHeaderSize + payload.size());
  out[0] = static_cast<uint8_t>(type);
  // High byte first: id 258 puts 1 in out[7] and 2 in out[8].
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[9 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
  return out;
}

Result<Frame> Decode(std::span<const uint8_t> record) {
  if (record.size() < kHeaderSize) return Failf("tunnel: message too short: {}", record.size());
  const uint8_t type = record[0];
  uint64_t id = 0;
  for (int i = 1; i <= 8; ++i) id = (id << 8) | record[i];
  uint64_t length = 0;
  for (int i = 9; i <= 12; ++i) length = (length << 8) | record[i];
  if (record.size() < kHeaderSize + length) {
    return Failf("tunnel: incomplete message: have {}, need {}", record.size(), kHeaderSize + length);
  }
  if (type == 0 || type > 3) return Failf("tunnel: unknown message type: 0x{:02x}", type);
  // Bytes past the declared length are dropped without an error; only a record that is too short
  // fails.
  auto body = record.subspan(kHeaderSize, length);
  return Frame{static_cast<FrameType>(type), id, std::vector<uint8_t>(body.begin(), body.end())};
}

}  // namespace zorv::wormhole::tunnel
