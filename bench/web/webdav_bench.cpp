// Benchmark of the built-in web server against Apache 2.4 with mod_dav serving the same folder,
// both on loopback in one run: GET and PUT of a large file of random bytes (1 GiB; ZORV_BENCH_MB
// changes it) and a Depth 1 PROPFIND of a folder of 10,000 entries, measured by curl. The two
// servers take turns in interleaved rounds (5; ZORV_BENCH_ROUNDS changes it), the order turning
// each round, so that a busy moment of a shared machine falls on both. Prints each figure's
// median with its spread, the ratios of the medians (above 1: the built-in server is faster) and
// the server's peak memory growth.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "web/server.hpp"
#include "web/shell_hooks.hpp"

namespace fs = std::filesystem;
using namespace zorv;

namespace {

// Returns everything the command wrote to standard output. The exit status is dropped, so a
// command that fails shows up only as short or empty text, which the callers' atoi and atof turn
// into 0.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Reads this process's own high-water mark. The built-in server runs inside this process, so its
// memory counts here, while curl and Apache are separate processes and do not. Gives 0 when the
// line is absent.
long peakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is six characters long, so +6 lands just after the colon; atol skips the padding
    // before the number and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Binding to port 0 lets the kernel choose an unused port. The socket closes when python exits,
// which leaves the port for the server to bind.
int freePort() {
  std::string s = run("python3 -c 'import socket;s=socket.socket();s.bind((\"127.0.0.1\",0));print(s.getsockname()[1])'");
  return std::atoi(s.c_str());
}

// curl prints 000 when no HTTP response came back, so any real status, even an error, counts as
// up. The 500 tries with 20 ms pauses give a server at least 10 seconds before this gives up.
bool waitFor(const std::string& url) {
  for (int i = 0; i < 500; ++i) {
    if (run("curl -s -o /dev/null -w '%{http_code}' -X OPTIONS " + url) != "000") return true;
    ::usleep(20000);
  }
  return false;
}

// Bytes per second for transfers, seconds for PROPFIND.
double once(const std::string& cmd) { return std::atof(run(cmd).c_str()); }

// One entry per round in each vector. get and put hold bytes per second, where higher is better;
// propfind holds seconds, where lower is better.
struct Series {
  std::vector<double> get, put, propfind;
};

// The upload goes to its own name, so big.bin stays the same for the GET of every round. The first
// round creates upload.bin and later rounds send to the same name again.
void measureOnce(const std::string& url, const std::string& bigFile, Series& s) {
  s.get.push_back(once("curl -s -o /dev/null -w '%{speed_download}' " + url + "/big.bin"));
  s.put.push_back(once("curl -s -o /dev/null -T " + bigFile + " -w '%{speed_upload}' " + url + "/upload.bin"));
  s.propfind.push_back(once("curl -s -o /dev/null -X PROPFIND -H 'Depth: 1' -w '%{time_total}' " + url + "/many/"));
}

// Takes a copy because sorting would disturb the caller's round order. An even count averages the
// middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Formats the smallest and largest value after scaling, so fmt must hold exactly two
// floating-point conversions. With scale 1e-6, speeds of 812000000 and 905000000 become
// "(812-905)".
std::string spread(std::vector<double> v, double scale, const char* fmt) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v.front() * scale, v.back() * scale);
  return buf;
}

// Random bytes, so that reads and writes touch real pages (a sparse file of zeros reads from
// nothing).
void writeRandom(const fs::path& p, int64_t mb, std::mt19937_64& rng) {
  std::ofstream out(p, std::ios::binary);
  // One MiB of 8-byte words, 131072 of them, refilled for each MiB written so that no block is
  // simply repeated.
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  for (int64_t i = 0; i < mb; ++i) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * sizeof(uint64_t)));
  }
}

}  // namespace

int main() {
  log::SetLevel("error");
  int64_t mb = std::getenv("ZORV_BENCH_MB") ? std::atoll(std::getenv("ZORV_BENCH_MB")) : 1024;
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/zorv-webdav-bench-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  // Text that is not a number parses as 0 and is raised to 1, so the medians have at least one
  // sample.
  int rounds = std::getenv("ZORV_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("ZORV_BENCH_ROUNDS"))) : 5;
  fs::path ours = base / "ours", theirs = base / "apache", src = base / "source.bin";
  // The fixed seed gives the same bytes on each run. The one generator is passed by reference
  // through all the files, so each continues the sequence and their contents differ.
  std::mt19937_64 rng(12345);
  for (auto& d : {ours, theirs}) {
    fs::create_directories(d / "many");
    writeRandom(d / "big.bin", mb, rng);
    for (int i = 0; i < 10000; ++i) std::ofstream(d / "many" / ("entry-" + std::to_string(i) + ".txt")) << i;
  }
  writeRandom(src, mb, rng);
  // Apache drops to an unprivileged user that must reach its folder.
  fs::permissions(base, fs::perms::all);
  // PUT creates upload.bin directly in this folder, so Apache's user needs write permission here
  // as well as passage through base.
  fs::permissions(theirs, fs::perms::all);
  fs::permissions(theirs / "many", fs::perms::all);

  int apachePort = freePort();
  fs::path conf = base / "httpd.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // configuration before Apache is started to read it.
  std::ofstream(conf) << "ServerRoot /usr/lib/apache2\n"
                      << "LoadModule mpm_event_module modules/mod_mpm_event.so\n"
                      << "LoadModule authz_core_module modules/mod_authz_core.so\n"
                      << "LoadModule dav_module modules/mod_dav.so\n"
                      << "LoadModule dav_fs_module modules/mod_dav_fs.so\n"
                      << "Listen 127.0.0.1:" << apachePort << "\n"
                      << "ServerName 127.0.0.1\nUser nobody\nGroup nogroup\n"
                      << "PidFile " << (base / "httpd.pid").string() << "\n"
                      << "ErrorLog " << (base / "error.log").string() << "\n"
                      << "DavLockDB " << (base / "davlock").string() << "\n"
                      << "EnableSendfile On\nLimitRequestBody 0\n"
                      << "DocumentRoot " << theirs.string() << "\n"
                      << "<Directory " << theirs.string() << ">\n  Dav On\n  Require all granted\n</Directory>\n";
  // -DFOREGROUND keeps Apache from detaching, so this pid stays the right one for the later kill
  // and waitpid.
  pid_t apache = ::fork();
  if (apache == 0) {
    ::execl("/usr/sbin/apache2", "apache2", "-f", conf.c_str(), "-DFOREGROUND", nullptr);
    // Reached only if exec failed; _Exit leaves without running the exit handlers or flushing the
    // buffers copied from the parent.
    std::_Exit(127);
  }

  web::ShellHooks hooks;
  hooks.storageRoot = base.string();
  web::SetShellHooks(hooks);
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  (void)web::davServer.Start(addr, ours.string(), false, {});
  std::string oursUrl = "http://" + addr, theirsUrl = "http://127.0.0.1:" + std::to_string(apachePort);
  if (!web::davServer.IsActive() || !waitFor(oursUrl) || !waitFor(theirsUrl)) {
    std::fprintf(stderr, "a server did not start (Apache's log: %s)\n", (base / "error.log").c_str());
    ::kill(apache, SIGTERM);
    ::waitpid(apache, nullptr, 0);
    fs::remove_all(base);
    return 1;
  }

  // Taken once both servers answer, so setup and startup are already in the baseline. A high-water
  // mark never falls, so the difference shows only what the rounds pushed above the earlier peak.
  long rssBefore = peakRssKb();
  Series z, a;
  for (int r = 0; r < rounds; ++r) {
    // Even rounds measure the built-in server first and odd rounds Apache; with 5 rounds the
    // built-in server leads three times and Apache twice.
    if (r % 2 == 0) {
      measureOnce(oursUrl, src.string(), z);
      measureOnce(theirsUrl, src.string(), a);
    } else {
      measureOnce(theirsUrl, src.string(), a);
      measureOnce(oursUrl, src.string(), z);
    }
  }
  long rssAfter = peakRssKb();

  std::printf("file size %lld MiB of random bytes, folder of 10000 entries, loopback, %d interleaved rounds, "
              "medians (spread)\n",
              (long long)mb, rounds);
  std::printf("%-18s %26s %26s %7s\n", "", "zorv", "apache", "ratio");
  std::printf("%-18s %9.0f MB/s %-15s %9.0f MB/s %-15s %7.2f\n", "GET", median(z.get) / 1e6,
              spread(z.get, 1e-6, "(%.0f-%.0f)").c_str(), median(a.get) / 1e6, spread(a.get, 1e-6, "(%.0f-%.0f)").c_str(),
              median(z.get) / median(a.get));
  std::printf("%-18s %9.0f MB/s %-15s %9.0f MB/s %-15s %7.2f\n", "PUT", median(z.put) / 1e6,
              spread(z.put, 1e-6, "(%.0f-%.0f)").c_str(), median(a.put) / 1e6, spread(a.put, 1e-6, "(%.0f-%.0f)").c_str(),
              median(z.put) / median(a.put));
  // These are times, so the ratio is turned over compared with GET and PUT: 80 ms here against 120
  // ms for Apache prints 1.50.
  std::printf("%-18s %10.1f ms %-15s %10.1f ms %-15s %7.2f\n", "PROPFIND Depth 1", median(z.propfind) * 1e3,
              spread(z.propfind, 1e3, "(%.0f-%.0f)").c_str(), median(a.propfind) * 1e3,
              spread(a.propfind, 1e3, "(%.0f-%.0f)").c_str(), median(a.propfind) / median(z.propfind));
  std::printf("server peak memory growth over the run: %ld KiB\n", rssAfter - rssBefore);

  (void)web::davServer.Stop();
  ::kill(apache, SIGTERM);
  ::waitpid(apache, nullptr, 0);
  fs::remove_all(base);
  return 0;
}
