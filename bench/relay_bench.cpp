// Relay throughput and memory under many concurrent rooms, against a plain TCP forwarder (socat)
// and direct loopback TCP measured in the same run.
//
//   relay_bench [rooms=200] [MiB per direction=8]
//
// Every pair of endpoints moves the same number of bytes in both directions at once, as 64 KiB
// frames. The relay runs in a child process so its peak memory (VmHWM) is its own; socat forks a
// process per connection, so its figure is the peak of the summed proportional set size (Pss)
// of its process tree, sampled while data flows. Run it inside `unshare -n` with lo up.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "comm/comm.hpp"
#include "net/net.hpp"
#include "tcp/client.hpp"
#include "tcp/server.hpp"

extern char** environ;

namespace {

using namespace zorv;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;
const std::string kPassword = "bench-pass";

int freePort() {
  auto l = net::Listen("127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "cannot find a free port: %s\n", l.error().what());
    std::exit(1);
  }
  return (*l)->Port();
}

// A kB figure ("VmHWM:", "Pss:") from a /proc file; 0 when absent.
long procKB(const std::string& path, const std::string& key) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

void descendants(pid_t pid, std::vector<pid_t>& out) {
  out.push_back(pid);
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child;
  while (f >> child) descendants(child, out);
}

// Samples the summed Pss of a process tree until stopped; keeps the peak.
class PssSampler {
 public:
  explicit PssSampler(pid_t root)
      : thread_([this, root](std::stop_token st) {
          while (!st.stop_requested()) {
            std::vector<pid_t> pids;
            descendants(root, pids);
            long sum = 0;
            for (pid_t p : pids) sum += procKB("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss:");
            long prev = peak_.load();
            while (sum > prev && !peak_.compare_exchange_weak(prev, sum)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  long PeakKB() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

// Sends bytes to the peer and reads as many from it, at the same time.
bool exchange(const comm::CommPtr& c, size_t bytes) {
  std::atomic<bool> sent{true};
  std::jthread writer([&] {
    std::vector<uint8_t> chunk(kChunk, 0x5a);
    for (size_t done = 0; done < bytes;) {
      size_t n = std::min(kChunk, bytes - done);
      if (!c->Send(std::span<const uint8_t>(chunk.data(), n))) {
        sent = false;
        return;
      }
      done += n;
    }
  });
  size_t got = 0;
  while (got < bytes) {
    auto f = c->Read();
    if (!f) return false;
    if (f->size() == 1 && (*f)[0] == 0x01) continue;  // a keep-alive while alone in the room
    got += f->size();
  }
  writer.join();
  return sent;
}

struct Figures {
  double seconds = 0;
  bool ok = true;
};

Figures exchangeAll(const std::vector<comm::CommPtr>& ends, size_t bytes) {
  std::atomic<bool> ok{true};
  auto start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (const auto& c : ends) {
      workers.emplace_back([&, c] {
        if (!exchange(c, bytes)) ok = false;
      });
    }
  }
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.ok = ok;
  for (const auto& c : ends) c->Close();
  return f;
}

// Both ends of rooms connections that meet through a forwarder listening on via (or directly on
// the backend when via is 0): each dialled end says one byte so that the backend can tell a
// probe from a real connection.
std::vector<comm::CommPtr> forwardedPairs(int rooms, int via, net::TcpListener& backend) {
  std::vector<comm::CommPtr> ends(2 * rooms);
  std::jthread acceptor([&] {
    for (int i = 0; i < rooms;) {
      auto c = backend.Accept();
      if (!c) return;
      uint8_t hello;
      if (!(*c)->ReadFull(std::span(&hello, 1))) continue;
      ends[rooms + i++] = comm::New(*c);
    }
  });
  std::string address = "127.0.0.1:" + std::to_string(via ? via : backend.Port());
  std::vector<std::jthread> dialers;
  for (int i = 0; i < rooms; ++i) {
    dialers.emplace_back([&, i] {
      auto c = net::Dial(address, std::chrono::seconds(30));
      if (!c || !(*c)->WriteAll(std::string_view("H"))) {
        std::fprintf(stderr, "dial %s failed\n", address.c_str());
        std::exit(1);
      }
      ends[i] = comm::New(*c);
    });
  }
  return ends;
}

void waitListening(int port) {
  auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    if (net::Dial("127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(200))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "nothing listens on %d\n", port);
  std::exit(1);
}

void report(const char* name, int rooms, size_t bytes, const Figures& f, long memKB, const char* memNote,
            double reference) {
  double total = 2.0 * rooms * static_cast<double>(bytes);
  double mibps = total / (1 << 20) / f.seconds;
  std::printf("%-8s %s  %8.3f s  %9.1f MiB/s  %6.2fx of direct  peak memory %7.1f MiB (%s)\n", name,
              f.ok ? "ok    " : "FAILED", f.seconds, mibps, reference > 0 ? mibps / reference : 1.0,
              memKB / 1024.0, memNote);
}

}  // namespace

int main(int argc, char** argv) {
  int rooms = argc > 1 ? std::atoi(argv[1]) : 200;
  size_t bytes = (argc > 2 ? std::stoul(argv[2]) : 8) << 20;
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  // The relay child is forked before this process starts any thread.
  int relayPort = freePort();
  pid_t relay = fork();
  if (relay == 0) {
    auto r = tcp::RunWithOptionsAsync("127.0.0.1", std::to_string(relayPort), kPassword,
                                      {tcp::WithLogLevel("error")});
    _exit(r ? 0 : 1);
  }
  log::SetLevel("error");
  std::printf("%d rooms, %zu MiB each way per room, %zu KiB frames\n", rooms, bytes >> 20, kChunk >> 10);

  // Direct loopback TCP: the ceiling for anything in between.
  Figures direct;
  {
    auto backend = net::Listen("127.0.0.1:0");
    auto ends = forwardedPairs(rooms, 0, **backend);
    direct = exchangeAll(ends, bytes);
  }
  double directRate = 2.0 * rooms * static_cast<double>(bytes) / (1 << 20) / direct.seconds;
  report("direct", rooms, bytes, direct, 0, "no process in between", 0);

  // socat, one forked process per connection.
  {
    auto backend = net::Listen("127.0.0.1:0");
    int via = freePort();
    std::string listen = "TCP-LISTEN:" + std::to_string(via) + ",fork,reuseaddr,bind=127.0.0.1,backlog=1024";
    std::string target = "TCP:127.0.0.1:" + std::to_string((*backend)->Port());
    const char* args[] = {"socat", listen.c_str(), target.c_str(), nullptr};
    pid_t socat;
    if (posix_spawnp(&socat, "socat", nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
      std::fprintf(stderr, "cannot start socat\n");
      return 1;
    }
    // The probe's own forwarded connection says nothing and is skipped by the backend.
    waitListening(via);
    PssSampler sampler(socat);
    auto ends = forwardedPairs(rooms, via, **backend);
    auto f = exchangeAll(ends, bytes);
    long peak = sampler.PeakKB();
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
    report("socat", rooms, bytes, f, peak, "summed Pss of the socat processes", directRate);
  }

  // The relay: every room goes through the full relay handshake first (not timed).
  {
    std::string address = "127.0.0.1:" + std::to_string(relayPort);
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!tcp::PingServer(address) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<comm::CommPtr> ends(2 * rooms);
    auto joinStart = Clock::now();
    {
      std::vector<std::jthread> joiners;
      for (int i = 0; i < 2 * rooms; ++i) {
        joiners.emplace_back([&, i] {
          auto c = tcp::ConnectToTCPServer(address, kPassword, "room-" + std::to_string(i / 2));
          if (!c.error) {
            std::fprintf(stderr, "joining room %d: %s\n", i / 2, c.error.error().what());
            std::exit(1);
          }
          ends[i] = c.comm;
        });
      }
    }
    double joinSeconds = std::chrono::duration<double>(Clock::now() - joinStart).count();
    PssSampler sampler(relay);
    auto f = exchangeAll(ends, bytes);
    long pss = sampler.PeakKB();
    long hwm = procKB("/proc/" + std::to_string(relay) + "/status", "VmHWM:");
    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
    report("relay", rooms, bytes, f, hwm, "VmHWM of the relay process", directRate);
    std::printf("relay    peak Pss %.1f MiB; %d clients joined their rooms in %.3f s\n", pss / 1024.0, 2 * rooms,
                joinSeconds);
  }
  return 0;
}
