/*
 * Converts bytes to padded Base64 text and back, three bytes to four symbols at a time. Both
 * directions pack a group into a 24-bit integer and write through a raw pointer into a buffer
 * sized beforehand, so the size arithmetic keeps the writes in bounds. The decoder's table is
 * derived from the encoder's alphabet, so the two stay in step.
 */
#include "message/base64.hpp"

#include <array>

namespace zorv::message {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks bytes outside the alphabet, '=' included, so misplaced padding fails like any other
// illegal symbol.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}();

std::unexpected<Error> illegal(size_t at) { return Failf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  // Sized once and written through a pointer: a file list's megabytes went a character at a time.
  std::string out((data.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // The single byte 0x4D (77) gives 19 and 16, so "TQ==".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16 | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  // A length of 6 reports byte 4, the start of the incomplete group.
  if (text.size() % 4 != 0) return illegal(text.size() / 4 * 4);
  std::vector<uint8_t> out(text.size() / 4 * 3);
  uint8_t* o = out.data();
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (k >= 4 - static_cast<size_t>(pad)) break;
      int8_t d = kValues[static_cast<uint8_t>(text[i + k])];
      if (d < 0) return illegal(i + k);
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    *o++ = static_cast<uint8_t>(v >> 16);
    if (pad < 2) *o++ = static_cast<uint8_t>(v >> 8);
    if (pad < 1) *o++ = static_cast<uint8_t>(v);
  }
  // Padding leaves the buffer one or two bytes too long.
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace zorv::message
