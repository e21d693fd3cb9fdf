// Internals shared by the command-line actions.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

// Only app.cpp parses the command line: the actions see CLI11 through Values, and the rest of
// CLI11's header-only implementation stays out of their translation units.
namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zorv::cli {

// Reads option values the way every action needs them: from the innermost command of the chain
// that defines the option, "set" meaning given on the command line or through its variable.
class Values {
 public:
  // chain: the command that runs first, then its parents up to the application.
  explicit Values(std::vector<const CLI::App*> chain) : chain_(std::move(chain)) {}

  // The empty text when no command of the chain defines name.
  std::string String(const std::string& name) const;
  bool Bool(const std::string& name) const;
  // 0 when undefined; values were checked to be integers while parsing.
  int Int(const std::string& name) const;
  bool IsSet(const std::string& name) const;
  // Positional arguments of the innermost command.
  std::vector<std::string> Args() const;

 private:
  const CLI::Option* find(const std::string& name) const;
  std::vector<const CLI::App*> chain_;
};

// "v" followed by the build's version.
std::string VersionText();

// The actions behind the commands and the default action.
Result<> DefaultAction(const Values& v);
Result<> SendAction(const Values& v);
Result<> ReceiveAction(const Values& v);
Result<> RelayAction(const Values& v);
// Prints the toggle's dialogue to standard output; reads the answer from standard input.
Result<> ClassicToggle();

// The fish completion script for the application.
std::string FishCompletion(const CLI::App& app);

// "-git" -> "--git" for every long option name the application knows, so the single-dash forms
// the usage text shows work; single-letter flags, values and everything after "--" stay.
std::vector<std::string> NormalizeSingleDash(const CLI::App& app, std::vector<std::string> args);

// The relay command's ports: --ports (or ZORV_PORTS) split at ",", else --transfers ports from
// --port on (0 meaning 9009 and 4).
std::vector<std::string> RelayPorts(const Values& v);

// Logging level from quiet/debug; in debug mode also logs the public address.
void SetDebugLevel(const Values& v);
// The relay password: the pass value, or the trimmed content of the file it names.
std::string DeterminePass(const Values& v);

}  // namespace zorv::cli
