// Before main: the whole test process moves into a private network namespace with only loopback
// up, so the relay, senders and receivers it starts can reach nothing but this machine's
// loopback, however the suite is run.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[maybe_unused]] const bool inPrivateNetwork = [] {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (the local relay tests need root)\n", std::strerror(errno));
    std::_Exit(1);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "bringing lo up: %s\n", std::strerror(errno));
    std::_Exit(1);
  }
  return true;
}();

}  // namespace
