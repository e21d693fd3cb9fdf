// One side of a transfer with the built-in web server and forwarding, for the end-to-end tests:
// serves --root on --addr, runs a transfer through --relay with the engine's multiplexing off,
// switches forwarding on once the session's channel is secured (as the transfer monitors do) and
// keeps it on until SIGINT or SIGTERM. Prints "forward_tool: forwarding on ADDR" once it is on (a
// prefix that no log line has: the receiver logs "... forwarding on ADDR" before it listens there).
// Not a user command.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "base/context.hpp"
#include "base/log.hpp"
#include "cli/cli.hpp"
#include "web/forwarding.hpp"
#include "web/server.hpp"
#include "web/shell_hooks.hpp"
#include "zorv/client.hpp"
#include "zorv/files_info.hpp"

using namespace zorv;

int main(int argc, char** argv) {
  CLI::App app{"forward_tool"};
  std::string role, code, relay, pass = "pass123", root, addr, file, recvDir, forwardTo, level = "info";
  app.add_option("role", role, "send or receive")->required()->check(CLI::IsMember({"send", "receive"}));
  app.add_option("--code", code)->required();
  app.add_option("--relay", relay, "relay host:port (base port; the forwarding rooms use +2 and +3)")->required();
  app.add_option("--pass", pass);
  app.add_option("--root", root, "folder the own web server serves")->required();
  app.add_option("--addr", addr, "the own web server's address host:port")->required();
  app.add_option("--file", file, "sender: the file the transfer carries");
  app.add_option("--recv-dir", recvDir, "receiver: where the transfer lands");
  app.add_option("--forward-to", forwardTo, "sender: point forwarding at this server instead of the own one");
  app.add_option("--log-level", level);
  CLI11_PARSE(app, argc, argv);

  sigset_t set = cli::BlockStopSignals();
  web::ShellHooks hooks;
  hooks.appCtx = Context::WithCancel(Context::Background());
  hooks.storageRoot = root + "/.zorv-storage";
  web::SetShellHooks(hooks);
  web::InstallTCPForwarding();
  (void)web::davServer.Start(addr, root, false, {});

  Options o;
  o.IsSender = role == "send";
  o.SharedSecret = code;
  o.RelayAddress = relay;
  o.RelayPassword = pass;
  o.NoMultiplexing = true;  // the engine's rooms -1 and -2 are forwarding's
  o.DisableLocal = true;
  o.NoPrompt = true;
  o.Overwrite = true;
  o.DisableClipboard = true;
  auto client = NewCtx(hooks.appCtx, o);
  if (!client) {
    std::fprintf(stderr, "error: %s\n", client.error().text().c_str());
    return 1;
  }
  log::SetLevel(level);

  std::atomic<bool> transferDone{false};
  std::jthread transfer([&] {
    Result<> r;
    if (o.IsSender) {
      auto info = GetFilesInfo({file}, false, false, {});
      r = info ? (*client)->Send(info->files, info->emptyFolders, static_cast<int>(info->folderCount))
               : Result<>(std::unexpected(info.error()));
    } else {
      std::filesystem::current_path(recvDir);
      r = (*client)->Receive();
    }
    std::fprintf(stderr, "transfer %s\n", r ? "complete" : r.error().text().c_str());
    transferDone = true;
  });

  // As a transfer monitor does: poll until the channel is secured, then switch forwarding on.
  while (!(*client)->Step1ChannelSecured() && !transferDone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!(*client)->Step1ChannelSecured()) {
    std::fprintf(stderr, "error: the session never secured its channel\n");
    transfer.join();
    return 1;
  }
  if (auto r = web::davServer.EnableTCPForwarding(**client); !r) {
    std::fprintf(stderr, "error: %s\n", r.error().text().c_str());
    hooks.appCtx->Cancel();
    return 1;
  }
  if (o.IsSender && !forwardTo.empty()) web::davServer.UpdateForwardingAddr(forwardTo);
  std::fprintf(stderr, "forward_tool: forwarding on %s\n", web::davServer.Addr().c_str());

  int sig = 0;
  while (sig != SIGINT && sig != SIGTERM) sigwait(&set, &sig);
  web::davServer.DisableTCPForwarding();
  std::fprintf(stderr, "own server %s\n", web::davServer.IsActive() ? "serving" : "stopped");
  (void)web::davServer.Stop();
  hooks.appCtx->Cancel();
  transfer.join();
  return 0;
}
