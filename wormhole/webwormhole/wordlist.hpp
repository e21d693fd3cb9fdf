// WebWormhole codes: a signalling slot and the key exchange's password bytes as text. Four forms
// exist; decoding tries them in table order, the first peer always writes the first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::wormhole::webwormhole {

// The frozen short word list (generated from data/short-words.txt): word 2b and 2b+1 stand for
// byte b, the first at even positions of a code, the second at odd ones.
extern const std::array<std::string_view, 512> kShortWords;

struct Decoded {
  uint64_t slot = 0;
  // nullopt: the code is not in this form; an empty vector is a decoded empty password.
  std::optional<std::vector<uint8_t>> pass;
};

class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual Decoded Decode(std::string_view code) const = 0;
  // Empty password bytes give an empty text.
  virtual std::string Encode(uint64_t slot, std::span<const uint8_t> pass) const = 0;
};

using WordList = std::span<const std::string_view>;

// Every byte of the slot's unsigned LEB128 and then of the password is one word, by position.
class VarintEncoding : public Encoding {
 public:
  explicit VarintEncoding(WordList words) : words_(words) {}
  Decoded Decode(std::string_view code) const override;
  std::string Encode(uint64_t slot, std::span<const uint8_t> pass) const override;

 private:
  WordList words_;
};

// "<slot in decimal>-word-word...", positions counted over the password alone.
class MagicWormholeEncoding : public Encoding {
 public:
  explicit MagicWormholeEncoding(WordList words) : words_(words) {}
  Decoded Decode(std::string_view code) const override;
  std::string Encode(uint64_t slot, std::span<const uint8_t> pass) const override;

 private:
  WordList words_;
};

// "<slot in octal>-ddd-ddd...", each value (i mod 2) * 256 + byte as three octal digits.
class OctalEncoding : public Encoding {
 public:
  Decoded Decode(std::string_view code) const override;
  std::string Encode(uint64_t slot, std::span<const uint8_t> pass) const override;
};

// The table: varint over the short list, magic-wormhole over the short list, magic-wormhole over
// the PGP list, octal.
std::span<const Encoding* const> Encodings();

// The first form of the table that yields password bytes decides; nullopt pass when none does.
Decoded DecodeCode(std::string_view code);
// The first form of the table: what a new tunnel shows.
std::string EncodeCode(uint64_t slot, std::span<const uint8_t> pass);

}  // namespace zorv::wormhole::webwormhole
