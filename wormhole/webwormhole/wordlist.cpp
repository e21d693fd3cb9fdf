/*
 * Converts between a slot number with password bytes and the text a user types, in several forms.
 * Each decoder splits the text into pieces, turns them back into numbers or bytes, and returns a
 * Decoded without pass as soon as one piece doesn't fit. The position of a password piece decides
 * which of two spellings its byte has, so many swapped or missing pieces are noticed. DecodeCode
 * tries the forms in table order, and EncodeCode writes with the first.
 */
#include "webwormhole/wordlist.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "tunnel/pgp_words.hpp"

namespace zorv::wormhole::webwormhole {
namespace {

// "-", "+" and runs of white space all separate pieces; empty pieces do not count.
std::vector<std::string_view> split(std::string_view code) {
  // The pieces are views into code, so they are valid only as long as its text is.
  std::vector<std::string_view> out;
  size_t i = 0;
  auto sep = [](char c) { return c == '-' || c == '+' || std::isspace(static_cast<unsigned char>(c)); };
  while (i < code.size()) {
    while (i < code.size() && sep(code[i])) ++i;
    size_t j = i;
    while (j < code.size() && !sep(code[j])) ++j;
    if (j > i) out.push_back(code.substr(i, j - i));
    i = j;
  }
  return out;
}

bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The byte of a word at a position, or nothing when it is not in the list or has the wrong parity.
std::optional<uint8_t> wordByte(WordList words, std::string_view piece, size_t pos) {
  for (size_t j = 0; j < words.size(); ++j) {
    if (!sameWord(words[j], piece)) continue;
    // The first spelling match settles it, even when its parity is wrong. Index 5 stands for byte
    // 2 and is accepted at odd positions only.
    if (j % 2 != pos % 2) return std::nullopt;
    return static_cast<uint8_t>(j / 2);
  }
  return std::nullopt;
}

// The inverse of wordByte: byte 2 at position 3 gives index 2 * 2 + 1 = 5. The list must hold 512
// words to cover every byte.
std::string_view byteWord(WordList words, uint8_t b, size_t pos) { return words[2 * size_t(b) + pos % 2]; }

// The whole piece must be one number that fits T: empty text, trailing characters and overflow all
// give nullopt. The minus sign is refused explicitly because from_chars accepts it for signed
// types.
template <class T>
std::optional<T> parseNumber(std::string_view s, int base) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || s[0] == '-') return std::nullopt;
  return v;
}

const std::array<std::string_view, 512>& pgp() { return tunnel::kPgpWords; }

}  // namespace

// Positions run on from the slot's bytes into the password, so the slot's length shifts the parity
// of the password's words.
Decoded VarintEncoding::Decode(std::string_view code) const {
  std::vector<uint8_t> bytes;
  auto pieces = split(code);
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto b = wordByte(words_, pieces[i], i);
    if (!b) return {};
    bytes.push_back(*b);
  }
  uint64_t slot = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Nine bytes carry 63 bits, so the tenth may add only the top bit; a value above 1 there would
    // overflow or continue the number.
    if (i == 10 || (i == 9 && bytes[i] > 1)) return {};  // more than 64 bits
    slot |= uint64_t(bytes[i] & 0x7f) << (7 * i);
    // The first byte without the high bit ends the slot and the rest is the password. Bytes 0xAC
    // 0x02 give 44 + (2 << 7) = 300.
    if (!(bytes[i] & 0x80)) return {slot, std::vector<uint8_t>(bytes.begin() + long(i) + 1, bytes.end())};
  }
  // Reached when no byte ends the slot, which includes a code without any pieces.
  return {};
}

std::string VarintEncoding::Encode(uint64_t slot, std::span<const uint8_t> pass) const {
  if (pass.empty()) return {};
  std::vector<uint8_t> bytes;
  // The loop body runs before the test so that slot 0 still yields one byte. Slot 300 yields 0xAC,
  // then 0x02, and the password starts at position 2.
  do {
    uint8_t b = slot & 0x7f;
    slot >>= 7;
    if (slot) b |= 0x80;
    bytes.push_back(b);
  } while (slot);
  bytes.insert(bytes.end(), pass.begin(), pass.end());
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += '-';
    out += byteWord(words_, bytes[i], i);
  }
  return out;
}

Decoded MagicWormholeEncoding::Decode(std::string_view code) const {
  auto pieces = split(code);
  // A slot alone is refused, so a successful decode here has at least one password byte.
  if (pieces.size() < 2) return {};
  auto slot = parseNumber<uint64_t>(pieces[0], 10);
  if (!slot) return {};
  std::vector<uint8_t> pass;
  for (size_t i = 1; i < pieces.size(); ++i) {
    // The slot is no word, so the parity count starts at 0 with the first password word.
    auto b = wordByte(words_, pieces[i], i - 1);
    if (!b) return {};
    pass.push_back(*b);
  }
  return {*slot, std::move(pass)};
}

std::string MagicWormholeEncoding::Encode(uint64_t slot, std::span<const uint8_t> pass) const {
  if (pass.empty()) return {};
  std::string out = fmt::format("{}", slot);
  for (size_t i = 0; i < pass.size(); ++i) {
    out += '-';
    out += byteWord(words_, pass[i], i);
  }
  return out;
}

Decoded OctalEncoding::Decode(std::string_view code) const {
  auto pieces = split(code);
  if (pieces.size() < 2) return {};
  auto slot = parseNumber<uint64_t>(pieces[0], 8);
  if (!slot) return {};
  std::vector<uint8_t> pass;
  for (size_t i = 1; i < pieces.size(); ++i) {
    // Values reach 511, too large for a byte, hence the wider type.
    auto v = parseNumber<int16_t>(pieces[i], 8);
    if (!v) return {};
    // Bit 256 must be set at odd password positions and clear at even ones. "407" is 263, so it
    // fits only an odd position and gives byte 7.
    if (((*v & 256) != 0) != ((i - 1) % 2 == 1)) return {};
    pass.push_back(static_cast<uint8_t>(*v & 0xff));
  }
  return {*slot, std::move(pass)};
}

std::string OctalEncoding::Encode(uint64_t slot, std::span<const uint8_t> pass) const {
  if (pass.empty()) return {};
  std::string out = fmt::format("{:o}", slot);
  // Byte 5 is written "005" at an even position and, as 261, "405" at an odd one.
  for (size_t i = 0; i < pass.size(); ++i) out += fmt::format("-{:03o}", (i % 2) * 256 + pass[i]);
  return out;
}

// The objects are static, so the returned span and its pointers stay valid after the call. Order
// matters: it sets the decoding priority, and entry 0 is what EncodeCode uses.
std::span<const Encoding* const> Encodings() {
  static const VarintEncoding varintShort(kShortWords);
  static const MagicWormholeEncoding magicShort(kShortWords);
  static const MagicWormholeEncoding magicPgp(pgp());
  static const OctalEncoding octal;
  static const std::array<const Encoding*, 4> table = {&varintShort, &magicShort, &magicPgp, &octal};
  return table;
}

Decoded DecodeCode(std::string_view code) {
  for (const Encoding* e : Encodings()) {
    Decoded d = e->Decode(code);
    // Tests whether pass is present, not whether it has bytes, so a decoded empty password also
    // ends the search.
    if (d.pass) return d;
  }
  return {};
}

std::string EncodeCode(uint64_t slot, std::span<const uint8_t> pass) { return Encodings()[0]->Encode(slot, pass); }

}  // namespace zorv::wormhole::webwormhole
