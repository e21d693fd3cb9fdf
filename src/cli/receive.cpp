/*
 * Turns the receive command's flags and arguments into Options and runs the transfer. The code
 * phrase comes from the first source that has one: arguments, saved settings, ZORV_SECRET, then
 * the prompt. The output folder is entered before the engine builds the transfer.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "cli/app.hpp"
#include "cli/engine.hpp"
#include "cli/lineedit.hpp"
#include "cli/remember.hpp"
#include "zorv/saved_options.hpp"

namespace zorv::cli {

// One argument is the code phrase; three or four are its words ("7311 alpha bravo charlie").
std::string CodeFromArgs(const std::vector<std::string>& args) {
  if (args.size() == 1) return args[0];
  // Any other count gives an empty string, which ReceiveAction treats as no code given.
  if (args.size() != 3 && args.size() != 4) return {};
  std::string code;
  for (const std::string& a : args) code += (code.empty() ? "" : "-") + a;
  return code;
}

Result<> ReceiveAction(const Values& v) {
  CurrentEngine().SetProxies(v.String("socks5"), v.String("connect"));

  Options o = SharedOptions(v);
  o.IsSender = false;
  o.IP = v.String("ip");
  o.TestFlag = v.Bool("testing");

  o.SharedSecret = CodeFromArgs(v.Args());
  bool codeGiven = !o.SharedSecret.empty();
  SetDebugLevel(v);

  std::string configPath;
  if (v.Bool("remember")) {
    // A run that saves its settings does not load the old ones.
    configPath = TRY(getReceiveConfigFile(true));
  } else {
    TRY(LoadReceiveConfig(v, o, codeGiven));
  }

  (void)ClassicEnabled();  // classic mode does not change how a receiver finds its code
  if (o.SharedSecret.empty()) {
    if (const char* secret = std::getenv("ZORV_SECRET"); secret && *secret) o.SharedSecret = secret;
  }
  if (o.SharedSecret.empty()) o.SharedSecret = TRY(ReadLine("Enter receive code: ", TabComplete));

  if (std::string out = v.String("out"); !out.empty()) {
    if (::chdir(out.c_str()) != 0) return Failf("chdir {}: {}", out, std::strerror(errno));
  }

  std::unique_ptr<Transfer> t = TRY(CurrentEngine().New(o));
  // Saved once New has accepted the options and before Receive, so a failed transfer still leaves
  // them remembered.
  if (v.Bool("remember")) TRY(SaveReceiveConfig(v, o, configPath));
  return t->Receive();
}

}  // namespace zorv::cli
