#include "crypt/random.hpp"

#include <cstdlib>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/log.hpp"

namespace zorv::crypt {

void FillRandom(std::span<uint8_t> out, std::string_view failure) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  LOG_ERROR("{}: {}", failure, buf);
  std::exit(1);
}

}  // namespace zorv::crypt
