// Session message decoding as a peer's frame payload reaches it. The first byte picks the path:
//   0  no key yet: inflate, then JSON
//   1  a key: the bytes go to the cipher as they are (a forged or damaged seal)
//   2  a key: the bytes are sealed first, so inflate and JSON see what an authenticated peer sent
//   3  no key: the bytes are deflated first, so the JSON reader sees them as they are
// Higher bits of that byte pick the key: 32, 16 or 24 bytes, or present but empty.
// Whatever decodes must encode and decode back to the same message.
#include <array>

#include "compress/compress.hpp"
#include "crypt/crypt.hpp"
#include "fuzz_common.hpp"
#include "message/message.hpp"

using namespace zorv;

static int Run(uint8_t sel, std::span<const uint8_t> rest) {
  static constexpr std::array<size_t, 4> kKeySizes = {32, 16, 24, 0};
  std::vector<uint8_t> keyBytes(kKeySizes[(sel >> 2) & 3]);
  for (size_t i = 0; i < keyBytes.size(); ++i) keyBytes[i] = static_cast<uint8_t>(i * 7 + 1);
  const int path = sel & 3;
  message::Key key;
  if (path == 1 || path == 2) key = keyBytes;

  Result<message::Message> m = Fail("");
  switch (path) {
    case 0:
    case 1:
      m = message::Decode(key, rest);
      break;
    case 2: {
      auto sealed = crypt::Encrypt(rest, *key);
      if (!sealed) {
        FUZZ_CHECK(key->empty());
        return 0;
      }
      m = message::Decode(key, *sealed);
      break;
    }
    case 3:
      m = message::Decode(key, compress::Compress(rest));
      break;
  }
  if (!m) return 0;

  auto again = message::Encode(key, *m);
  FUZZ_CHECK(again.has_value());
  auto back = message::Decode(key, *again);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *m);
  (void)m->String();
  return 0;
}

ZORV_FUZZ_SELECTED_TARGET(Run)
