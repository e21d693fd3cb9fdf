// Benchmark of the built-in web server against Apache 2.4 with mod_dav serving the same folder,
// both on loopback in one run: GET and PUT of a large file (1 GiB; ZORV_BENCH_MB changes it) and
// a Depth 1 PROPFIND of a folder of 10,000 entries, measured by curl. Prints each figure, the
// ratios (above 1: the built-in server is faster) and the server's peak memory growth.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "web/server.hpp"
#include "web/shell_hooks.hpp"

namespace fs = std::filesystem;
using namespace zorv;

namespace {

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

long peakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

int freePort() {
  std::string s = run("python3 -c 'import socket;s=socket.socket();s.bind((\"127.0.0.1\",0));print(s.getsockname()[1])'");
  return std::atoi(s.c_str());
}

bool waitFor(const std::string& url) {
  for (int i = 0; i < 500; ++i) {
    if (run("curl -s -o /dev/null -w '%{http_code}' -X OPTIONS " + url) != "000") return true;
    ::usleep(20000);
  }
  return false;
}

// Best of three: bytes per second for transfers, seconds for PROPFIND.
double best(const std::string& cmd, bool higherIsBetter) {
  double b = higherIsBetter ? 0 : 1e18;
  for (int i = 0; i < 3; ++i) {
    double v = std::atof(run(cmd).c_str());
    b = higherIsBetter ? std::max(b, v) : std::min(b, v);
  }
  return b;
}

struct Figures {
  double get, put, propfind;
};

Figures measure(const std::string& url, const std::string& bigFile) {
  Figures f;
  f.get = best("curl -s -o /dev/null -w '%{speed_download}' " + url + "/big.bin", true);
  f.put = best("curl -s -o /dev/null -T " + bigFile + " -w '%{speed_upload}' " + url + "/upload.bin", true);
  f.propfind = best("curl -s -o /dev/null -X PROPFIND -H 'Depth: 1' -w '%{time_total}' " + url + "/many/", false);
  return f;
}

}  // namespace

int main() {
  log::SetLevel("error");
  int64_t mb = std::getenv("ZORV_BENCH_MB") ? std::atoll(std::getenv("ZORV_BENCH_MB")) : 1024;
  char tmpl[] = "/tmp/zorv-webdav-bench-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  fs::path ours = base / "ours", theirs = base / "apache", src = base / "source.bin";
  for (auto& d : {ours, theirs}) {
    fs::create_directories(d / "many");
    std::ofstream(d / "big.bin").close();
    fs::resize_file(d / "big.bin", uintmax_t(mb) << 20);
    for (int i = 0; i < 10000; ++i) std::ofstream(d / "many" / ("entry-" + std::to_string(i) + ".txt")) << i;
  }
  std::ofstream(src).close();
  fs::resize_file(src, uintmax_t(mb) << 20);
  // Apache drops to an unprivileged user that must reach its folder.
  fs::permissions(base, fs::perms::all);
  fs::permissions(theirs, fs::perms::all);
  fs::permissions(theirs / "many", fs::perms::all);

  int apachePort = freePort();
  fs::path conf = base / "httpd.conf";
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
  pid_t apache = ::fork();
  if (apache == 0) {
    ::execl("/usr/sbin/apache2", "apache2", "-f", conf.c_str(), "-DFOREGROUND", nullptr);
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

  long rssBefore = peakRssKb();
  Figures z = measure(oursUrl, src.string());
  long rssAfter = peakRssKb();
  Figures a = measure(theirsUrl, src.string());

  std::printf("file size %lld MiB, folder of 10000 entries, loopback, best of 3\n", (long long)mb);
  std::printf("%-22s %14s %14s %8s\n", "", "zorv", "apache", "ratio");
  std::printf("%-22s %11.0f MB/s %9.0f MB/s %8.2f\n", "GET", z.get / 1e6, a.get / 1e6, z.get / a.get);
  std::printf("%-22s %11.0f MB/s %9.0f MB/s %8.2f\n", "PUT", z.put / 1e6, a.put / 1e6, z.put / a.put);
  std::printf("%-22s %12.1f ms %12.1f ms %8.2f\n", "PROPFIND Depth 1", z.propfind * 1e3, a.propfind * 1e3,
              a.propfind / z.propfind);
  std::printf("server peak memory growth over the run: %ld KiB\n", rssAfter - rssBefore);

  (void)web::davServer.Stop();
  ::kill(apache, SIGTERM);
  ::waitpid(apache, nullptr, 0);
  fs::remove_all(base);
  return 0;
}
