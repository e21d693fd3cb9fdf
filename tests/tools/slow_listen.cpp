// Preloaded into a program by the end-to-end tests: every listen() waits half a second first, as
// a starved thread on a loaded machine may, so that a port offered before it listens is refused
// every time instead of now and then.
#include <dlfcn.h>
#include <sys/socket.h>
#include <time.h>

extern "C" int listen(int fd, int backlog) {
  using Listen = int (*)(int, int);
  static const Listen real = reinterpret_cast<Listen>(dlsym(RTLD_NEXT, "listen"));
  timespec pause{0, 500 * 1000 * 1000};
  while (nanosleep(&pause, &pause) != 0) {
  }
  return real(fd, backlog);
}
