// The WebDAV client and uploads from the command line, for the end-to-end tests and the benchmark:
//   dav_client_tool list URL            one line per entry: d|f <size> <name> <href>
//   dav_client_tool check URL           "reachable" or the error
//   dav_client_tool upload PATH URL     one line per file: "ok NAME" or "fail NAME: ERROR"
//   dav_client_tool upload-stream URI URL   standard input as a picked document named by URI
// Exits 1 on an error. Not a user command.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "base/log.hpp"
#include "web/dav_client.hpp"
#include "web/dav_upload.hpp"

using namespace zorv;

namespace {

void peakMemory() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) std::fprintf(stderr, "%s", line);
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  log::SetLevel("warn");
  if (argc < 3) {
    std::fprintf(stderr, "usage: dav_client_tool list|check|upload|upload-stream ...\n");
    return 2;
  }
  std::string cmd = argv[1];
  auto url = web::ParseDavURL(argv[argc - 1]);
  if (!url) {
    std::fprintf(stderr, "error: %s\n", url.error().what());
    return 1;
  }
  int status = 0;
  auto report = [&status](const std::string& name, const std::optional<Error>& err) {
    if (err) {
      std::printf("fail %s: %s\n", name.c_str(), err->what());
      status = 1;
    } else {
      std::printf("ok %s\n", name.c_str());
    }
  };
  if (cmd == "list") {
    auto nodes = web::WebDAVClient().ListChildren(*url);
    if (!nodes) {
      std::fprintf(stderr, "error: %s\n", nodes.error().what());
      return 1;
    }
    for (auto& n : *nodes) std::printf("%s %lld %s %s\n", n.IsDir ? "d" : "f", static_cast<long long>(n.Size), n.Name.c_str(), n.Path.c_str());
  } else if (cmd == "check") {
    auto r = web::WebDAVClient().CheckConnection(*url);
    if (!r) {
      std::fprintf(stderr, "error: %s\n", r.error().what());
      return 1;
    }
    std::printf("reachable\n");
  } else if (cmd == "upload" && argc == 4) {
    if (auto r = web::uploadToWebDAV(argv[2], *url, report); !r) {
      std::fprintf(stderr, "error: %s\n", r.error().what());
      status = 1;
    }
  } else if (cmd == "upload-stream" && argc == 4) {
    web::uploadFromURC(&std::cin, argv[2], *url, report);
  } else {
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
  }
  std::fflush(stdout);
  peakMemory();
  return status;
}
