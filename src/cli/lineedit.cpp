#include "cli/lineedit.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/error_texts.hpp"
#include "mnemonicode/mnemonicode.hpp"

namespace zorv::cli {
namespace {

void err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// One byte from standard input; false at the end of input or on a read error.
bool readByte(char& c) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

bool isPin(std::string_view s) {
  if (s.size() != 4) return false;
  size_t i = s[0] == '+' ? 1 : 0;
  return i < s.size() && std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Puts the terminal into character-at-a-time mode without echo for its lifetime. Ctrl-C then
// arrives as a byte, so the prompt can report it as an error instead of the process dying.
// The settings to put back if the process ends while the prompt has the terminal.
std::mutex savedMu;
std::optional<termios> savedTerminal;

class RawMode {
 public:
  RawMode() {
    if (::tcgetattr(STDIN_FILENO, &old_) != 0) return;
    {
      std::lock_guard lock(savedMu);
      savedTerminal = old_;
    }
    termios raw = old_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ok_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
  }
  ~RawMode() {
    std::lock_guard lock(savedMu);
    savedTerminal.reset();
    if (ok_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  termios old_{};
  bool ok_ = false;
};

std::string commonPrefix(const std::vector<std::string>& v) {
  if (v.empty()) return {};
  std::string p = v[0];
  for (const std::string& s : v) {
    size_t n = 0;
    while (n < p.size() && n < s.size() && p[n] == s[n]) ++n;
    p.resize(n);
  }
  return p;
}

Result<std::string> readPlainLine() {
  std::string line;
  char c;
  bool any = false;
  while (readByte(c)) {
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!any) return Fail(std::string(kEOF));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

void RestoreTerminal() {
  std::lock_guard lock(savedMu);
  if (savedTerminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &*savedTerminal);
}

std::pair<std::vector<std::string>, size_t> TabComplete(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t b = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '-') {
      parts.push_back(line.substr(b, i + 1 - b));
      b = i + 1;
    }
  }
  parts.push_back(line.substr(b));
  std::string_view last = parts.back();
  if (last.empty()) return {{""}, 0};
  if (parts.size() == 1 && isPin(last)) return {{"-"}, 4};
  std::vector<std::string> out;
  for (std::string_view w : mnemonicode::WordList()) {
    if (!w.starts_with(last)) continue;
    std::string rest(w.substr(last.size()));
    if (parts.size() <= 3) rest += "-";
    out.push_back(std::move(rest));
  }
  return {out, last.size()};
}

Result<std::string> ReadLine(std::string_view prompt, const Completer& complete) {
  if (!::isatty(STDIN_FILENO)) {
    err(prompt);
    return readPlainLine();
  }
  RawMode raw;  // before the prompt shows, so nothing typed after it is echoed twice
  err(prompt);
  std::string line;
  auto redraw = [&] { err(std::string("\r\x1b[2K") + std::string(prompt) + line); };
  for (;;) {
    char c;
    if (!readByte(c)) {
      err("\n");
      return Fail(std::string(kEOF));
    }
    switch (c) {
      case '\r':
      case '\n':
        err("\n");
        return line;
      case 3:  // Ctrl-C
        err("^C\n");
        return Fail("Interrupt");
      case 4:  // Ctrl-D
        if (line.empty()) {
          err("\n");
          return Fail(std::string(kEOF));
        }
        break;
      case 127:
      case 8:
        // A whole UTF-8 character: its continuation bytes, then its first byte.
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
        if (!line.empty()) line.pop_back();
        redraw();
        break;
      case 21:  // Ctrl-U
        line.clear();
        redraw();
        break;
      case '\t': {
        if (!complete) break;
        auto [options, length] = complete(line);
        (void)length;
        std::erase(options, std::string());
        if (options.empty()) break;
        std::string common = commonPrefix(options);
        if (!common.empty()) {
          line += common;
        } else {
          std::string typed = line.substr(line.size() - std::min(length, line.size()));
          std::string list = "\n";
          for (size_t i = 0; i < options.size() && i < 60; ++i) list += typed + options[i] + "  ";
          err(list + "\n");
        }
        redraw();
        break;
      }
      case 27: {  // escape sequences (arrows and the like) are read and dropped
        char s;
        if (readByte(s) && (s == '[' || s == 'O')) {
          while (readByte(s) && !(s >= '@' && s <= '~')) {
          }
        }
        break;
      }
      default:
        if (static_cast<unsigned char>(c) >= 32) {
          line.push_back(c);
          err(std::string_view(&c, 1));
        }
    }
  }
}

}  // namespace zorv::cli
