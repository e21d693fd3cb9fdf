/*
 * Draws one fresh random byte per word, alternating between the two PGP lists; a count of zero or
 * less gives "".
 */
#include "wordlist.hpp"

#include "crypt/random.hpp"
#include "tunnel/pgp_words.hpp"

namespace zorv::wormhole::magic {

std::string ChooseWords(int count) {
  std::string out;
  for (int i = 0; i < count; i++) {
    uint8_t b;
    crypt::FillRandom({&b, 1}, "can't get random code word");
    if (i > 0) out += '-';
    out += i % 2 == 0 ? tunnel::PgpOddWord(b) : tunnel::PgpEvenWord(b);
  }
  return out;
}

}  // namespace zorv::wormhole::magic
