/*
 * Carries out the classic-mode dialogue and the action for a run without a command, and holds the
 * logging and relay password settings read from Values. DefaultAction picks between the toggle, a
 * send and a receive. The dialogues print their question first and then ask the console for the
 * answer.
 */
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/text.hpp"
#include "cli/app.hpp"
#include "net/machine_addrs.hpp"
#include "utils/config_dir.hpp"
#include "zorv/console.hpp"
#include "zorv/saved_options.hpp"

namespace zorv::cli {
namespace {

void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  // The questions end without a newline, so without the flush they could stay in the buffer while
  // the answer is awaited.
  std::fflush(stdout);
}

std::string lastElement(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void SetDebugLevel(const Values& v) {
  // quiet is tested first and wins when debug is given too.
  if (v.Bool("quiet")) {
    log::SetLevel("error");
    return;
  }
  if (!v.Bool("debug")) {
    log::SetLevel("info");
    return;
  }
  log::SetLevel("debug");
  LOG_DEBUG("debug mode on");
  auto ip = net::PublicIP();
  if (ip) {
    LOG_DEBUG("public IP address: {}", *ip);
  } else {
    // A failed lookup is only logged; it does not stop the command.
    LOG_DEBUG("{}", ip.error().text());
  }
}

std::string DeterminePass(const Values& v) {
  std::string pass = v.String("pass");
  if (pass.empty()) return pass;
  std::ifstream in(pass, std::ios::binary);
  // A value that cannot be opened as a file is taken as the password itself.
  if (!in) return pass;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return pass;
  // Trimming drops the line end of a password file: "abc\n" gives "abc". The copy is needed
  // because the trimmed view points into a temporary string.
  return std::string(TrimSpace(ss.str()));
}

Result<> ClassicToggle() {
  if (ClassicEnabled()) {
    out("Classic mode is currently ENABLED.\n\n"
        "Disabling this mode will prevent the shared secret from being visible\n"
        "on the host's process list when passed via the command line. On a\n"
        "multi-user system, this will help ensure that other local users cannot\n"
        "access the shared secret and receive the files instead of the intended\n"
        "recipient.\n\n"
        "Do you wish to continue to DISABLE the classic mode? (y/N) ");
    // The message is empty because the question has already been printed.
    if (!TerminalConsole()->Confirm("", false)) {
      out("\nClassic mode ENABLED.\n");
      return Ok();
    }
    // Only claim the change once the marker is really gone.
    if (auto r = DisableClassic(); !r) return FailWrap(r.error(), "could not disable classic mode");
    out("\nClassic mode DISABLED.\n\n");
    out("To send and receive, export the ZORV_SECRET variable with the code phrase:\n\n"
        "  Send:    ZORV_SECRET=*** zorv send file.txt\n\n"
        "  Receive: ZORV_SECRET=*** zorv\n\n");
    return Ok();
  }
  out("Classic mode is currently DISABLED.\n\n"
      "Please note that enabling this mode will make the shared secret visible\n"
      "on the host's process list when passed via the command line. On a\n"
      "multi-user system, this could allow other local users to access the\n"
      "shared secret and receive the files instead of the intended recipient.\n\n"
      "Do you wish to continue to enable the classic mode? (y/N) ");
  if (!TerminalConsole()->Confirm("", false)) {
    out("\nClassic mode DISABLED.\n");
    return Ok();
  }
  if (auto r = EnableClassic(); !r) return FailWrap(r.error(), "could not enable classic mode");
  out("\nClassic mode ENABLED.\n\n");
  out("To send and receive, use the code phrase:\n\n"
      "  Send:    zorv send --code *** file.txt\n\n"
      "  Receive: zorv ***\n\n");
  return Ok();
}

Result<> DefaultAction(const Values& v) {
  (void)ClassicEnabled();  // makes the configuration folder on a first run
  if (v.Bool("classic")) {
    return ClassicToggle();
  }
  std::vector<std::string> args = v.Args();
  // Without arguments this starts false, so a bare call goes on to receive.
  bool allExist = !args.empty();
  for (const std::string& a : args) allExist = allExist && utils::Exists(a);
  if (allExist) {
    std::string names;
    for (const std::string& a : args) names += (names.empty() ? "'" : ", '") + lastElement(a) + "'";
    // Existing paths might still be meant as a code phrase, so the user decides: docs/a.txt and
    // b.txt are shown as 'a.txt', 'b.txt'. The chain in v holds only the application, so
    // SendAction finds no send-only flags in it.
    if (TerminalConsole()->Confirm(fmt::format("Did you mean to send {}? (Y/n) ", names), true)) return SendAction(v);
  }
  return ReceiveAction(v);
}

}  // namespace zorv::cli
