/*
 * Stamps a line with the local time and writes it to standard error.
 */
#include "plainlog.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace zorv::wormhole::magic {

void PlainLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp;
  out += line;
  out += '\n';
  // Shared by all calls, so lines logged from two threads do not mix.
  static std::mutex mu;
  std::lock_guard g(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zorv::wormhole::magic
