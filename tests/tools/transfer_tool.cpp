// A thin driver of the transfer engine for the end-to-end tests: a relay, a sender and a receiver
// with the few switches the tests need.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/context.hpp"
#include "base/log.hpp"
#include "cli/cli.hpp"
#include "tcp/server.hpp"
#include "utils/marked_files.hpp"
#include "zorv/client.hpp"
#include "zorv/console.hpp"
#include "zorv/files_info.hpp"

using namespace zorv;

namespace {

// Splits at commas and keeps the order. "9009,9010" gives two entries, "a,,b" keeps the empty
// middle one, a trailing comma adds nothing, and an empty string gives an empty list.
std::vector<std::string> splitPorts(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string p;
  while (std::getline(in, p, ',')) out.push_back(p);
  return out;
}

// SIGINT and SIGTERM cancel the transfer; the transfer then ends by itself and tells the peer.
class SignalCanceller {
 public:
  explicit SignalCanceller(Ctx ctx) : ctx_(std::move(ctx)) {
    // The init-capture runs in the constructing thread before the new one starts, so its effect on
    // the signal mask holds for the caller and is inherited by threads the caller makes
    // afterwards. Construct this object before starting any worker.
    thread_ = std::jthread([this, set = cli::BlockStopSignals()] {
      int sig = 0;
      sigwait(&set, &sig);
      // SIGUSR1 is the destructor's wake-up call and must neither cancel the context nor count as
      // a stop request.
      if (sig != SIGUSR1) {
        signalled_ = true;
        ctx_->Cancel();
      }
    });
  }
  // Wakes the thread if it still sits in sigwait; without this the join in thread_'s destructor,
  // which follows at once, would wait for a stop signal.
  ~SignalCanceller() { ::kill(::getpid(), SIGUSR1); }
  bool signalled() const { return signalled_; }

 private:
  Ctx ctx_;
  std::atomic<bool> signalled_{false};
  // Declared last so that it is destroyed, and thereby joined, first: the thread uses ctx_ and
  // signalled_ through this.
  std::jthread thread_;
};

int failWith(const Error& e) {
  std::fprintf(stderr, "error: %s\n", e.text().c_str());
  return 1;
}

}  // namespace

// Peak resident memory, for the benchmark.
void printPeakMemory() {
  // Where this file can't be opened, nothing is printed and the run goes on.
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) std::fprintf(stderr, "%s", line);
  }
  std::fclose(f);
}

int main(int argc, char** argv) {
  CLI::App app{"transfer test driver"};
  // Exactly one subcommand must be given, so the relay branch or the transfer below it runs, not
  // both.
  app.require_subcommand(1);
  std::string code, relay, relay6, pass = "mirt907", ports = "9009,9010,9011,9012,9013", host = "127.0.0.1";
  std::string curve = "p256", throttle, text, multicast;
  bool debug = false, noMux = false, noLocal = false, onlyLocal = false, overwrite = false, yes = false,
       stdoutFlag = false, zip = false, noCompress = false;
  std::vector<std::string> files;

  auto* relayCmd = app.add_subcommand("relay");
  relayCmd->add_option("--host", host);
  relayCmd->add_option("--ports", ports);
  relayCmd->add_option("--pass", pass);

  // Both transfer commands bind to the same variables; an option that isn't given leaves the
  // default set above.
  auto common = [&](CLI::App* c) {
    c->add_option("--code", code)->required();
    c->add_option("--relay", relay);
    c->add_option("--relay6", relay6);
    c->add_option("--pass", pass);
    c->add_option("--curve", curve);
    c->add_option("--multicast", multicast);
    c->add_flag("--debug", debug);
    c->add_flag("--no-multi", noMux);
    c->add_flag("--no-local", noLocal);
    c->add_flag("--local", onlyLocal);
  };
  auto* sendCmd = app.add_subcommand("send");
  common(sendCmd);
  sendCmd->add_option("--ports", ports);
  sendCmd->add_option("--throttle", throttle);
  sendCmd->add_option("--text", text);
  sendCmd->add_flag("--zip", zip);
  sendCmd->add_flag("--no-compress", noCompress);
  sendCmd->add_option("files", files);
  auto* recvCmd = app.add_subcommand("receive");
  common(recvCmd);
  recvCmd->add_flag("--overwrite", overwrite);
  recvCmd->add_flag("--yes", yes);
  recvCmd->add_flag("--stdout", stdoutFlag);
  CLI11_PARSE(app, argc, argv);

  if (relayCmd->parsed()) {
    auto list = splitPorts(ports);
    std::string banner;
    // The banner lists every port but the first: "9009,9010,9011" becomes "9010,9011". Only the
    // relay on the first port gets it.
    for (size_t i = 1; i < list.size(); ++i) banner += (i > 1 ? "," : "") + list[i];
    Ctx ctx = Context::WithCancel(Context::Background());
    SignalCanceller sig(ctx);
    std::vector<std::jthread> relays;
    for (size_t i = 0; i < list.size(); ++i) {
      // The index is copied because the loop goes on changing it; the rest is shared by reference
      // and outlives the threads, which are joined below.
      relays.emplace_back([&, i] {
        auto r = tcp::RunCtx(ctx, "warn", host, list[i], pass, i == 0 ? banner : "");
        if (!r) {
          std::fprintf(stderr, "relay %s: %s\n", list[i].c_str(), r.error().text().c_str());
          // The context is shared, so one relay that fails ends the others too.
          ctx->Cancel();
        }
      });
    }
    // Destroying the jthreads joins them, so main waits here until the last relay has returned.
    relays.clear();
    return sig.signalled() ? 0 : 1;
  }

  Options o;
  o.IsSender = sendCmd->parsed();
  o.SharedSecret = code;
  o.Debug = debug;
  o.RelayAddress = relay;
  o.RelayAddress6 = relay6;
  // The receive command has no --ports, so there this is the default list.
  o.RelayPorts = splitPorts(ports);
  o.RelayPassword = pass;
  o.NoMultiplexing = noMux;
  o.DisableLocal = noLocal;
  o.OnlyLocal = onlyLocal;
  o.Curve = curve;
  o.ThrottleUpload = throttle;
  o.MulticastAddress = multicast;
  o.NoCompress = noCompress;
  o.Overwrite = overwrite;
  o.NoPrompt = yes;
  o.Stdout = stdoutFlag;
  o.DisableClipboard = true;
  o.ZipFolder = zip;
  o.SendingText = !text.empty();

  Ctx parent = Context::WithCancel(Context::Background());
  // Comes before the client so that threads the client starts inherit the signal mask.
  SignalCanceller sig(parent);
  auto client = NewCtx(parent, o);
  if (!client) return failWith(client.error());
  (*client)->SetConsole(TerminalConsole());
  log::SetLevel(debug ? "debug" : "warn");
  Result<> result;
  if (o.IsSender) {
    std::string textFile;
    // Text travels as a file with a random name, which replaces any files given on the command
    // line and is removed once Send has returned.
    if (!text.empty()) {
      auto name = utils::RandomFileName();
      if (!name) return failWith(name.error());
      FILE* f = std::fopen(name->c_str(), "wb");
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      files = {*name};
      textFile = *name;
    }
    auto info = GetFilesInfo(files, zip, false, {});
    if (!info) return failWith(info.error());
    result = (*client)->Send(info->files, info->emptyFolders, static_cast<int>(info->folderCount));
    if (!textFile.empty()) ::unlink(textFile.c_str());
  } else {
    result = (*client)->Receive();
    std::fprintf(stderr, "\nchunks received: %lld\n", static_cast<long long>((*client)->ChunksReceived()));
  }
  // Printed before the result is checked, so a failed transfer reports its memory too.
  printPeakMemory();
  if (!result) {
    std::fprintf(stderr, "\nerror: %s\n", result.error().text().c_str());
    return 1;
  }
  std::fprintf(stderr, "\ntransfer complete\n");
  return 0;
}
