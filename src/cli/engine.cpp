#include "cli/engine.hpp"

#include "cli/cli.hpp"

#include <pthread.h>

#include <mutex>

#include "comm/comm.hpp"
#include "tcp/server.hpp"
#include "zorv/client.hpp"

namespace zorv::cli {
namespace {

class ClientTransfer : public Transfer {
 public:
  ClientTransfer(ClientPtr c, bool ask) : c_(std::move(c)), ask_(ask) {}
  Result<> Send(const FilesInfo& f) override {
    TRY(c_->Send(f.files, f.emptyFolders, static_cast<int>(f.folderCount)));
    // Declining the receiver's request ends the session cleanly, but nothing was sent: the
    // command must not report success.
    if (ask_ && !c_->SuccessfulTransfer()) return Fail("refusing files");
    return Ok();
  }
  Result<> Receive() override { return c_->Receive(); }

 private:
  ClientPtr c_;
  bool ask_;
};

class RealEngine : public Engine {
 public:
  Result<std::unique_ptr<Transfer>> New(const Options& o) override {
    ClientPtr c = TRY(zorv::NewCtx(AppContext(), o));
    return std::unique_ptr<Transfer>(std::make_unique<ClientTransfer>(std::move(c), o.IsSender && o.Ask));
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
