// Starts the built-in web server on a folder for the end-to-end tests and stops it on SIGINT,
// SIGTERM (or, with --stop-on-eof, the end of standard input). Writes the bound address ("127.0.0.1:PORT") to
// --addr-file once it serves. Not a user command.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/log.hpp"
#include "web/chat.hpp"
#include "web/http_server.hpp"
#include "web/call_api.hpp"
#include "web/server.hpp"
#include "web/shell_hooks.hpp"

using namespace zorv;

int main(int argc, char** argv) {
  CLI::App app{"webdav_tool"};
  std::string root, addr = "127.0.0.1:0", addrFile, storage, level = "info", icon;
  bool tls = false, stopOnEof = false;
  std::vector<std::string> certAddrs;
  app.add_option("--root", root, "folder to serve")->required();
  app.add_option("--addr", addr, "listening address host:port");
  app.add_option("--addr-file", addrFile, "file that receives the bound address");
  app.add_option("--storage", storage, "storage root (where the TLS key is kept)");
  app.add_option("--cert-addr", certAddrs, "certificate address (repeatable)");
  app.add_option("--log-level", level, "log level");
  app.add_option("--icon", icon, "PNG file served as the favicon");
  int bodyWindowMs = 0;
  app.add_option("--body-window-ms", bodyWindowMs, "time a request body has before it must keep the minimum rate");
  app.add_flag("--tls", tls, "serve HTTPS");
  app.add_flag("--stop-on-eof", stopOnEof, "stop at the end of standard input too");
  CLI11_PARSE(app, argc, argv);
  log::SetLevel(level);
  if (bodyWindowMs > 0) web::HttpServer::SetBodyRateWindow(std::chrono::milliseconds(bodyWindowMs));

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  web::ShellHooks hooks;
  hooks.appCtx = Context::WithCancel(Context::Background());
  hooks.storageRoot = storage;
  hooks.stagingDir = [root] { return root; };
  if (!icon.empty()) {
    std::ifstream in(icon, std::ios::binary);
    hooks.appIcon.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::atomic<int> awake{0};
  hooks.caffeinate = [&awake](int d) {
    if (d == 0) return awake.exchange(0), 0;
    int n = awake += d;
    std::fprintf(stderr, "keep-awake %d\n", n);
    return n;
  };
  web::SetShellHooks(hooks);
  if (certAddrs.empty()) certAddrs.push_back("127.0.0.1");
  web::InstallChat(web::davServer);

  web::InstallCallRoutes(web::davServer);
  (void)web::davServer.Start(addr, root, tls, certAddrs);
  if (!web::davServer.IsActive()) {
    std::fprintf(stderr, "webdav_tool: server did not start\n");
    return 1;
  }
  std::string bound = web::davServer.BoundAddress();
  if (!addrFile.empty()) {
    std::string tmp = addrFile + ".tmp";
    std::ofstream(tmp) << bound << "\n";
    std::rename(tmp.c_str(), addrFile.c_str());
  }
  std::printf("listening %s\n", bound.c_str());
  std::fflush(stdout);

  // Either a stop signal or the end of standard input ends the run.
  std::jthread stdinWatch([stopOnEof] {
    if (!stopOnEof) return;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&set, &sig);
  // A second stop signal while stopping changes nothing.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  // The application's order at shutdown: pages are told to close, chat connections get their
  // close frame (the context's end does that in the application; here the drain below still
  // needs the context), then the server stops.
  web::broadcastClose([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  web::EndChatConnections();
  auto r = web::davServer.Stop();
  std::fprintf(stderr, "stopped%s%s\n", r ? "" : ": ", r ? "" : r.error().what());
  std::fflush(stderr);
  // The stdin thread may still be blocked in read; leave without waiting for it.
  std::_Exit(r ? 0 : 2);
}
