/*
 * Derives a room name and a key-exchange password from one code phrase, and does a session's small
 * system chores: probing a port, encoding bytes, feeding a clipboard helper, drawing a QR code and
 * finding a relay that answers. The functions stand largely on their own; SplitString also serves
 * the PATH search behind the clipboard. State that outlives a call sits in function-local statics,
 * such as the machine identifier and the QR library handle.
 */
#include "zorv/session_util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>

#include <cstdio>
#include <fstream>

#include <dlfcn.h>
#include <qrencode.h>
#include <sys/wait.h>

#include "base/log.hpp"
#include "net/net.hpp"
#include "message/base64.hpp"
#include "models/models.hpp"
#include "utils/hash.hpp"

#include <fmt/format.h>

namespace zorv {

std::string RoomNameFor(std::string_view secret) {
  // A phrase shorter than 4 bytes gives what it has. "1234-abc" hashes "1234zorv".
  std::string in(secret.substr(0, 4));
  in += "zorv";
  return utils::SHA256(in);
}

std::string PakePassword(std::string_view secret) {
  // The byte at index 4 goes into neither the room nor the password: "1234-abc" gives "abc". The
  // size check matters because substr(5) throws on a text shorter than 5 bytes.
  return secret.size() > 5 ? std::string(secret.substr(5)) : std::string();
}

bool CanListenEverywhere(int port) {
  // Gives -1 when no socket of the family can be made, 0 when the bind is refused and 1 when it
  // succeeds. The socket is closed at once, so the answer holds only for that moment.
  auto tryBind = [port](int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // SO_REUSEADDR keeps old connections in TIME_WAIT from making the port look taken. Clearing
    // IPV6_V6ONLY lets the one IPv6 socket claim the port for IPv4 as well.
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_any;
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    return rc == 0 ? 1 : 0;
  };
  int v6 = tryBind(AF_INET6);
  // IPv4 is tried only when there is no IPv6 socket to be had; a refused IPv6 bind is already the
  // final answer.
  if (v6 >= 0) return v6 == 1;
  return tryBind(AF_INET) == 1;
}

std::vector<std::string> SplitString(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty pieces are kept, so n separators give n + 1 pieces: "a::b" gives "a", "" and "b", and an
  // empty text gives one empty piece.
  for (;;) {
    auto p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string MachineID() {
  // Read once: every file request carries it, and the installation's identifier does not change.
  static const std::string id = [] {
    // If the file cannot be read, line stays empty and that empty identifier is kept for the life
    // of the process.
    std::ifstream in("/etc/machine-id");
    std::string line;
    std::getline(in, line);
    return line;
  }();
  return id;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Two digits per byte keep the leading zero: 10 becomes "0a".
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string Base64(const std::vector<uint8_t>& bytes) { return message::Base64Encode(bytes); }

std::optional<std::vector<uint8_t>> Unbase64(std::string_view text) {
  auto r = message::Base64Decode(text);
  if (!r) return std::nullopt;
  // The caller learns only that decoding failed; the decoder's error is dropped.
  return *r;
}

namespace {

std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  for (const auto& dir : SplitString(path, ':')) {
    // An empty PATH entry means the current directory, as in a shell.
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

}  // namespace

bool CopyToClipboard(const std::string& text) {
  static const std::vector<std::vector<std::string>> tools = {
      {"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}};
  for (const auto& tool : tools) {
    std::string exe = findInPath(tool[0]);
    // Only a tool that is not installed passes the turn to the next. Once one has been started,
    // its outcome is the result, good or bad.
    if (exe.empty()) continue;
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would outlive the exec
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      std::vector<char*> argv;
      // The pointers refer to strings in the static table, which stay valid until execv replaces
      // the process; the null pointer ends the list.
      for (const auto& a : tool) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    if (pid < 0) {
      ::close(fds[1]);
      return false;
    }
    // The copy is a convenience: a helper that cannot reach a display may already have gone (the
    // write then fails with EPIPE, SIGPIPE being ignored) or may never finish, so it gets a bound.
    const ssize_t wrote = ::write(fds[1], text.data(), text.size());
    // Saved now because the calls below may overwrite errno. The close that follows gives the
    // helper its end of input.
    const int writeErr = errno;
    ::close(fds[1]);
    int status = 0;
    pid_t reaped = 0;
    // 200 polls of 10 ms make the 2 s bound. reaped is 0 while the helper runs, its pid once it
    // has ended and -1 when waiting fails.
    for (int i = 0; i < 200 && (reaped = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) ::usleep(10'000);
    // After the kill, a blocking waitpid collects the child so that no zombie is left.
    if (reaped == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      LOG_DEBUG("error copying to clipboard: {} did not finish within 2 s", tool[0]);
      return false;
    }
    if (wrote != static_cast<ssize_t>(text.size())) {
      LOG_DEBUG("error copying to clipboard: writing to {}: {}", tool[0], std::strerror(writeErr));
      return false;
    }
    // An execv that failed shows up here too, as exit status 127.
    if (reaped < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      LOG_DEBUG("error copying to clipboard: {} exited with {}", tool[0], status);
      return false;
    }
    return true;
  }
  return false;
}

std::string QrCodeText(const std::string& text) {
  // The QR encoder library is loaded when asked for, so the engine needs it only for this.
  using EncodeFn = QRcode* (*)(const char*, int, QRecLevel, QRencodeMode, int);
  using FreeFn = void (*)(QRcode*);
  // Loaded once and kept open. A failed load is remembered as well, so later calls return empty
  // text without trying again.
  static void* lib = ::dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return {};
  auto encode = reinterpret_cast<EncodeFn>(::dlsym(lib, "QRcode_encodeString"));
  auto release = reinterpret_cast<FreeFn>(::dlsym(lib, "QRcode_free"));
  if (!encode || !release) return {};
  // Version 0 lets the library choose the symbol size, and the final 1 keeps upper and lower case
  // distinct.
  QRcode* qr = encode(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!qr) return {};
  const int w = qr->width, margin = 2, size = w + 2 * margin;
  // Takes coordinates that include the margin. Anything outside the symbol counts as light, which
  // draws the quiet border; inside it, the low bit of a module's byte is its colour.
  auto dark = [&](int x, int y) {
    x -= margin;
    y -= margin;
    if (x < 0 || y < 0 || x >= w || y >= w) return false;
    return (qr->data[y * w + x] & 1) != 0;
  };
  std::string out;
  // Each text line covers two module rows. A symbol 21 wide has size 25 and takes 13 lines; the
  // last one asks for row 25, which dark reports as light.
  for (int y = 0; y < size; y += 2) {
    for (int x = 0; x < size; ++x) {
      bool top = dark(x, y), bottom = dark(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += "\n";
  }
  release(qr);
  return out + "\n";
}

Result<DialedRelay> DialFirstRelay(const std::vector<RelayCandidate>& candidates, const std::string& password,
                                   const std::string& room, Error none,
                                   const std::function<Result<>()>& beforeEach) {
  // Starting from `none` makes an empty candidate list return it without a special case.
  Error last = std::move(none);
  for (const auto& c : candidates) {
    // An error here leaves the function at once and is returned itself, not the last dial's error.
    if (beforeEach) TRY(beforeEach());
    std::string host = c.address, port = models::DefaultRelayPort;
    // An address that does not split, or that splits with an empty port, stays whole as the host
    // and takes the default port.
    if (auto hp = net::SplitHostPort(c.address); hp && !hp->second.empty()) std::tie(host, port) = *hp;
    LOG_DEBUG("got host '{}' and port '{}'", host, port);
    std::string dial = net::JoinHostPort(host, port);
    LOG_DEBUG("trying connection to {}", dial);
    RelayLink partial;
    // Comparing addresses finds the last element, so c must remain a reference into the vector. A
    // 100 ms limit becomes 5000 ms on the last candidate and stays 100 ms on earlier ones; 8000 ms
    // is kept anywhere.
    auto limit = &c == &candidates.back() ? std::max(c.limit, kLastRelayDialLimit) : c.limit;
    auto link = DialRelay(dial, password, room, limit, &partial);
    if (!link) {
      // DialRelay hands over the connection of a failed attempt through partial, and it is closed
      // here before the next candidate.
      if (partial.comm) CloseComm(*partial.comm);
      LOG_DEBUG("could not establish '{}'", dial);
      last = link.error();
      continue;
    }
    return DialedRelay{dial, std::move(*link)};
  }
  return std::unexpected(last);
}

}  // namespace zorv
