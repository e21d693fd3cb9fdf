/*
 * Stamps each message with local time, ends it with one newline if it has none, and passes it to
 * the replaceable writer or stderr.
 */
#include "tunnel/plainlog.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace zorv::wormhole::tunnel {
namespace {

std::mutex& outMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& out() {
  static std::function<void(std::string_view)> writer;
  return writer;
}

}  // namespace

void SetPlainLogOutput(std::function<void(std::string_view)> writer) {
  std::lock_guard lk(outMu());
  out() = std::move(writer);
}

void PlainLog(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += message;
  if (line.back() != '\n') line += '\n';
  // Held during the output so lines never interleave; a writer that logs would deadlock on this
  // mutex.
  std::lock_guard lk(outMu());
  if (out()) {
    out()(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace zorv::wormhole::tunnel
