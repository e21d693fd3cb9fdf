// Preloaded into a program by the end-to-end tests: starts a thread before main, as a library's
// constructor may, with the stop signals unblocked. The kernel may give such a thread a SIGINT or
// SIGTERM sent to the process, however carefully main blocks them in its own threads. The thread is
// named "early_thread" so that a test can send it the signal itself.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

void* idle(void*) {
  pthread_setname_np(pthread_self(), "early_thread");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) pause();
  return nullptr;
}

__attribute__((constructor)) void startEarlyThread() {
  pthread_t t;
  if (pthread_create(&t, nullptr, idle, nullptr) == 0) pthread_detach(t);
}

}  // namespace
