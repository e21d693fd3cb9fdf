#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "models/models.hpp"
#include "utils/config_dir.hpp"

namespace zorv::models {
namespace {

// An empty marker, replacing any earlier one; the folder is made (0700) when missing.
void createMarker() {
  auto dir = utils::GetConfigDir(true);
  if (!dir) {
    LOG_DEBUG("could not create the internal DNS marker: {}", dir.error());
    return;
  }
  std::string path = *dir + "/" + std::string(kInternalDNSMarker);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    LOG_DEBUG("could not create {}: {}", path, std::strerror(errno));
    return;
  }
  ::close(fd);
}

}  // namespace

void Init(std::span<const std::string> args) {
  log::SetLevel("info");
  log::SetOutput(nullptr);

  bool remember = false;
  bool internal = false;
  for (const auto& a : args) {
    if (a == "--internal-dns") {
      internal = true;
      break;
    }
    if (a == "--remember") remember = true;
  }
  // "--remember" keeps the switch for later runs, but only when this run asked for it: saving
  // other options must not silently change how every later run resolves relays.
  if (internal && remember) createMarker();
  bool on = internal;
  if (!on) {
    auto dir = utils::GetConfigDir(false);
    on = dir && !dir->empty() && utils::Exists(*dir + "/" + std::string(kInternalDNSMarker));
  }
  UseInternalDNS = on;
  LOG_TRACE("Using internal DNS: {}", UseInternalDNS.load());
}

void Init(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  Init(args);
}

}  // namespace zorv::models
