// Load on one relay (a real `zorv relay` process on loopback), in two parts:
//
//  1. rooms: N idle rooms whose first client waits for a partner that never comes, held open while
//     M transfers (real `zorv send` / `zorv` processes) run through the same relay at once; every
//     transfer must complete byte-identical and every idle room must still be served afterwards.
//  2. garbage: connections at a steady rate that send junk (or nothing) and go away, while one
//     transfer runs; the same transfer is timed with and without the garbage, alternating, and the
//     medians are compared.
//
// Everything is bounded in count and time. Run it inside `unshare -n` with loopback up:
//   unshare -n sh -c 'ip link set lo up && build/release/load_bench --zorv build/release/zorv'
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "comm/comm.hpp"
#include "net/net.hpp"
#include "tcp/client.hpp"
#include "zorv/wire.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zorv;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Child {
  pid_t pid = -1;
  std::string errPath;
  int status = -1;
  bool Running() { return pid > 0 && waitpid(pid, &status, WNOHANG) == 0; }
  // Exit status, or -1 after a signal or when the bound passed (the child is then killed).
  int Wait(Clock::time_point until) {
    while (Running()) {
      if (Clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Stderr() const {
    std::ifstream in(errPath);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

Child spawn(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& errPath,
            const std::vector<std::string>& env = {}) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Built before the fork: the child only calls what is safe between fork and exec.
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child c;
  c.errPath = errPath.string();
  c.pid = fork();
  if (c.pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (devnull < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return c;
}

std::vector<int> freePorts(int n) {
  std::vector<std::unique_ptr<net::TcpListener>> held;
  std::vector<int> ports;
  for (int i = 0; i < n; ++i) {
    auto l = net::Listen("127.0.0.1:0");
    if (!l) {
      std::fprintf(stderr, "listen: %s\n", l.error().text().c_str());
      std::exit(1);
    }
    ports.push_back((*l)->Port());
    held.push_back(std::move(*l));
  }
  for (auto& l : held) (void)l->Close();
  return ports;
}

bool waitForPort(int port, Clock::time_point until) {
  while (Clock::now() < until) {
    if (auto c = net::Dial(fmt::format("127.0.0.1:{}", port), std::chrono::milliseconds(200))) {
      (void)(*c)->Close();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void writeRandom(const fs::path& p, size_t size, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> buf(1 << 17);
  std::ofstream out(p, std::ios::binary);
  size_t left = size;
  while (left > 0) {
    for (auto& w : buf) w = rng();
    size_t n = std::min(left, buf.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

bool sameFile(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
  }
}

struct Bench {
  std::string zorv;
  fs::path work;
  std::vector<int> ports;
  std::string relayAddr;
  Child relay;
  int seq = 0;

  // One transfer's processes: the sender first (its code shown), then the receiver.
  struct Transfer {
    Child sender, receiver;
    fs::path src, dst;
    int n = 0;
    std::string code;
    Clock::time_point started;
  };

  Transfer start(size_t size, uint32_t seed, const fs::path& file = {}) {
    Transfer t;
    int n = seq++;
    t.n = n;
    t.code = fmt::format("{}-load-bench-room", 1000 + n);
    t.src = work / fmt::format("s{}", n);
    t.dst = work / fmt::format("r{}", n);
    fs::create_directories(t.src);
    fs::create_directories(t.dst);
    if (file.empty()) {
      writeRandom(t.src / "f.bin", size, seed);
    } else {
      fs::create_hard_link(file, t.src / "f.bin");
    }
    std::string cfg = "ZORV_CONFIG_DIR=" + (work / "config").string();
    t.sender = spawn({zorv, "--relay", relayAddr, "--disable-clipboard", "send", "--code", t.code, "--no-local", "f.bin"},
                     t.src, work / fmt::format("send{}.err", n), {cfg});
    return t;
  }

  bool startReceiver(Transfer& t, Clock::time_point until) {
    // The receiver comes once the sender has hashed its file and is on its way to the relay.
    while (t.sender.Stderr().find("Code is:") == std::string::npos) {
      if (!t.sender.Running() || Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string cfg = "ZORV_CONFIG_DIR=" + (work / "config").string();
    t.started = Clock::now();
    t.receiver = spawn({zorv, "--relay", relayAddr, "--yes", t.code}, t.dst, work / fmt::format("recv{}.err", t.n), {cfg});
    return true;
  }

  // True when both ended with status 0 and the copy is identical.
  bool finish(Transfer& t, Clock::time_point until, double* took = nullptr) {
    int r = t.receiver.pid > 0 ? t.receiver.Wait(until) : -1;
    if (took) *took = seconds(Clock::now() - t.started);
    int s = t.sender.Wait(until);
    bool ok = r == 0 && s == 0 && sameFile(t.src / "f.bin", t.dst / "f.bin");
    if (!ok) {
      std::fprintf(stderr, "transfer %d failed (sender %d, receiver %d)\n%s\n", t.n, s, r,
                   t.receiver.pid > 0 ? t.receiver.Stderr().c_str() : "(no receiver)");
    }
    fs::remove_all(t.src);
    fs::remove_all(t.dst);
    return ok;
  }
};

// Junk at a steady rate until stop: each connection sends one of a few kinds of garbage and goes.
void garbage(const std::vector<int>& ports, int rate, const std::atomic<bool>& stop, std::atomic<int>& made) {
  std::mt19937 rng(99);
  auto next = Clock::now();
  const auto step = std::chrono::nanoseconds(1'000'000'000 / std::max(rate, 1));
  std::vector<std::jthread> holders;
  for (int i = 0; !stop.load(); ++i) {
    std::this_thread::sleep_until(next);
    next += step;
    int port = ports[static_cast<size_t>(i) % ports.size()];
    auto c = net::Dial(fmt::format("127.0.0.1:{}", port), std::chrono::milliseconds(500));
    if (!c) continue;
    made++;
    std::vector<uint8_t> junk(16 + rng() % 1024);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    switch (i % 4) {
      case 0:  // random bytes
        (void)(*c)->WriteAll(junk);
        break;
      case 1: {  // a frame header that promises far more than ever comes
        std::vector<uint8_t> head = {'z', 'o', 'r', 'v', 0xff, 0xff, 0xff, 0x03};
        (void)(*c)->WriteAll(head);
        break;
      }
      case 2:  // a well-framed payload that is no handshake
        (void)comm::Comm(*c).Send(std::span<const uint8_t>(junk));
        break;
      default:  // nothing at all, held for a second
        if (holders.size() < 200) {
          holders.emplace_back([conn = std::move(*c)]() mutable {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            (void)conn->Close();
          });
          continue;
        }
    }
    (void)(*c)->Close();
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"relay load benchmark"};
  std::string zorvPath;
  int rooms = 500, transfers = 50, rate = 50, rounds = 3;
  size_t smallSize = 2 << 20, bigSize = size_t{1} << 30;
  app.add_option("--zorv", zorvPath, "the zorv binary")->required();
  app.add_option("--rooms", rooms, "idle waiting rooms");
  app.add_option("--transfers", transfers, "concurrent transfers");
  app.add_option("--size", smallSize, "bytes per concurrent transfer");
  app.add_option("--garbage-rate", rate, "garbage connections per second");
  app.add_option("--big", bigSize, "bytes of the transfer timed with and without garbage");
  app.add_option("--rounds", rounds, "rounds of each, alternating");
  CLI11_PARSE(app, argc, argv);
  rooms = std::clamp(rooms, 0, 5000);
  transfers = std::clamp(transfers, 1, 200);
  rounds = std::clamp(rounds, 1, 10);
  log::SetLevel("error");
  signal(SIGPIPE, SIG_IGN);

  // Every idle room is one descriptor here and one in the relay.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  Bench b;
  b.zorv = fs::absolute(zorvPath).string();
  b.work = fs::temp_directory_path() / fmt::format("zorv-load-bench-{}", getpid());
  fs::create_directories(b.work / "config");
  b.ports = freePorts(5);
  b.relayAddr = fmt::format("127.0.0.1:{}", b.ports[0]);
  std::string portList;
  for (int p : b.ports) portList += (portList.empty() ? "" : ",") + std::to_string(p);
  b.relay = spawn({b.zorv, "relay", "--host", "127.0.0.1", "--ports", portList}, b.work, b.work / "relay.err");
  const auto bound = [](int s) { return Clock::now() + std::chrono::seconds(s); };
  for (int p : b.ports) {
    if (!waitForPort(p, bound(30))) {
      std::fprintf(stderr, "relay did not start:\n%s\n", b.relay.Stderr().c_str());
      return 1;
    }
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  long memMiB = sysconf(_SC_PHYS_PAGES) / 1024 * sysconf(_SC_PAGE_SIZE) / 1024;
  std::printf("machine: %ld CPUs, %ld MiB memory, descriptor limit %llu\n", cpus, memMiB,
              static_cast<unsigned long long>(lim.rlim_cur));

  // --- part 1: idle rooms plus concurrent transfers
  auto t0 = Clock::now();
  std::vector<comm::CommPtr> idle(static_cast<size_t>(rooms));
  std::atomic<int> opened{0};
  {
    std::vector<std::jthread> openers;
    for (int w = 0; w < 10; ++w) {
      openers.emplace_back([&, w] {
        for (int i = w; i < rooms; i += 10) {
          auto c = tcp::ConnectToTCPServer(b.relayAddr, "mirt907", fmt::format("idle-room-{}", i),
                                           std::chrono::seconds(10));
          if (c.error) {
            idle[static_cast<size_t>(i)] = c.comm;
            opened++;
          } else if (c.comm) {
            c.comm->Close();
          }
        }
      });
    }
  }
  std::printf("idle rooms: %d of %d open in %.2f s\n", opened.load(), rooms, seconds(Clock::now() - t0));
  std::fflush(stdout);

  auto t1 = Clock::now();
  std::vector<Bench::Transfer> running;
  for (int j = 0; j < transfers; ++j) running.push_back(b.start(smallSize, static_cast<uint32_t>(j + 1)));
  for (auto& t : running) b.startReceiver(t, bound(120));
  int ok = 0;
  for (auto& t : running) ok += b.finish(t, bound(300)) ? 1 : 0;
  double took = seconds(Clock::now() - t1);
  std::printf("concurrent transfers: %d of %d complete and identical, %.2f s for all, %.1f MB/s together\n", ok,
              transfers, took, static_cast<double>(ok) * static_cast<double>(smallSize) / took / 1e6);

  // The idle rooms are still there: each gets its keep-alive from the relay.
  std::atomic<int> alive{0};
  {
    std::vector<std::jthread> checkers;
    for (int w = 0; w < 10; ++w) {
      checkers.emplace_back([&, w] {
        for (int i = w; i < rooms; i += 10) {
          auto& c = idle[static_cast<size_t>(i)];
          if (!c) continue;
          // Keep-alives pile up unread while the room waits; any one of them shows it is served.
          auto f = ReadFrameWithin(*c, std::chrono::seconds(5));
          if (f && f->size() == 1 && (*f)[0] == 0x01) alive++;
          c->Close();
        }
      });
    }
  }
  std::printf("idle rooms still served after the transfers: %d of %d\n", alive.load(), rooms);
  std::fflush(stdout);

  // --- part 2: one transfer with and without garbage connections
  fs::path bigFile = b.work / "big.bin";
  writeRandom(bigFile, bigSize, 7);
  std::vector<double> quiet, noisy;
  int garbageMade = 0;
  bool allOk = true;
  for (int round = 0; round < rounds * 2; ++round) {
    bool withGarbage = round % 2 == 1;
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::jthread junk;
    if (withGarbage) junk = std::jthread([&] { garbage(b.ports, rate, stop, made); });
    auto t = b.start(bigSize, 0, bigFile);
    double d = 0;
    if (!b.startReceiver(t, bound(120)) || !b.finish(t, bound(300), &d)) allOk = false;
    stop = true;
    if (junk.joinable()) junk.join();
    garbageMade += made.load();
    (withGarbage ? noisy : quiet).push_back(d);
  }
  double q = median(quiet), n = median(noisy);
  std::printf("transfer of %.0f MiB: median %.3f s without garbage, %.3f s with %d garbage connections/s "
              "(%d made in all): %+.1f%%%s\n",
              static_cast<double>(bigSize) / (1 << 20), q, n, rate, garbageMade, (n / q - 1) * 100,
              allOk ? "" : " (a transfer failed)");

  kill(b.relay.pid, SIGTERM);
  b.relay.Wait(bound(30));
  fs::remove_all(b.work);
  bool pass = ok == transfers && opened.load() == rooms && alive.load() == rooms && allOk && n <= q * 1.10;
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
