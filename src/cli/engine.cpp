#include "cli/engine.hpp"

#include "cli/cli.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include <mutex>

#include "base/error_texts.hpp"
#include "comm/comm.hpp"
#include "tcp/server.hpp"
#include "zorv/client.hpp"
#include "zorv/console.hpp"

namespace zorv::cli {
namespace {

// A quiet client sends standard error to the null device; the original comes back when the
// transfer is over, so that its final error still reaches the user.
class KeptStderr {
 public:
  explicit KeptStderr(bool keep) : fd_(keep ? ::dup(STDERR_FILENO) : -1) {}
  ~KeptStderr() {
    if (fd_ < 0) return;
    std::fflush(stderr);
    ::dup2(fd_, STDERR_FILENO);
    ::close(fd_);
  }
  KeptStderr(const KeptStderr&) = delete;
  KeptStderr& operator=(const KeptStderr&) = delete;

 private:
  int fd_;
};

class ClientTransfer : public Transfer {
 public:
  ClientTransfer(std::unique_ptr<KeptStderr> kept, ClientPtr c, bool ask)
      : kept_(std::move(kept)), c_(std::move(c)), ask_(ask) {}
  Result<> Send(const FilesInfo& f) override {
    TRY(c_->Send(f.files, f.emptyFolders, static_cast<int>(f.folderCount)));
    // Declining the receiver's request ends the session cleanly, but nothing was sent: the
    // command must not report success.
    if (ask_ && !c_->SuccessfulTransfer()) return Fail(std::string(kRefusingFiles));
    return Ok();
  }
  Result<> Receive() override { return c_->Receive(); }

 private:
  std::unique_ptr<KeptStderr> kept_;  // dropped after the client, whose threads may still write
  ClientPtr c_;
  bool ask_;
};

class RealEngine : public Engine {
 public:
  Result<std::unique_ptr<Transfer>> New(const Options& o) override {
    auto kept = std::make_unique<KeptStderr>(o.Quiet);
    ClientPtr c = TRY(zorv::NewCtx(AppContext(), o));
    c->SetConsole(TerminalConsole());
    return std::unique_ptr<Transfer>(
        std::make_unique<ClientTransfer>(std::move(kept), std::move(c), o.IsSender && o.Ask));
  }
  Result<> Relay(Ctx ctx, std::string level, std::string host, std::string port, std::string password,
                 std::string banner) override {
    return tcp::RunCtx(std::move(ctx), std::move(level), std::move(host), std::move(port), std::move(password),
                       std::move(banner));
  }
  void SetProxies(const std::string& socks5, const std::string& connect) override {
    comm::SetSocks5ProxyURL(socks5);
    comm::SetConnectProxyURL(connect);
  }
};

std::mutex mu;
std::shared_ptr<Engine>& current() {
  static std::shared_ptr<Engine> e = std::make_shared<RealEngine>();
  return e;
}

}  // namespace

Ctx AppContext() {
  static Ctx ctx = Context::WithCancel(Context::Background());
  return ctx;
}

sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

Engine& CurrentEngine() {
  std::lock_guard lock(mu);
  return *current();
}

void SetEngine(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(mu);
  current() = engine ? std::move(engine) : std::make_shared<RealEngine>();
}

}  // namespace zorv::cli
