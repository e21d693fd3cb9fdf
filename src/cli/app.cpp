/*
 * Turns an argument list into one action: Run builds the CLI11 application from the flag tables,
 * rewrites single-dash long options, parses, and hands the parsed command's action a Values over
 * its chain. Values asks the command first and the application next, so a name defined in both is
 * read from the command. The parsed options live in the Application that build returns, which
 * therefore has to outlive the action. Help, version and completion output end the run before an
 * action starts. IsPiped and IsCLIMode stand apart and need no parsing.
 */
#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <cstdio>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

#include "base/version.hpp"
#include "cli/app.hpp"
#include "cli/cli.hpp"
#include "models/models.hpp"

namespace zorv::cli {
namespace {

constexpr const char* kUsage = "easily and securely transfer stuff from one computer to another";
constexpr const char* kUsageText =
    "zorv [GLOBAL OPTIONS] [COMMAND] [COMMAND OPTIONS] [filename(s) or folder]\n\n"
    "   USAGE EXAMPLES:\n"
    "   Send a file:\n"
    "      zorv send file.txt\n\n"
    "      -git to respect your .gitignore\n"
    "   Send multiple files:\n"
    "      zorv send file1.txt file2.txt file3.txt\n"
    "    or\n"
    "      zorv send *.jpg\n\n"
    "   Send everything in a folder:\n"
    "      zorv send example-folder-name\n\n"
    "   Send a file with a custom code:\n"
    "      zorv send --code secret-code file.txt\n\n"
    "   Receive a file using code:\n"
    "      zorv secret-code";

enum class Kind { Switch, Text, Integer };

// One row of a flag table, turned into a CLI11 option by addFlags. The default is text for
// integers too, and addFlags ignores it for switches.
struct Flag {
  const char* name;
  const char* alias;  // "" for none
  Kind kind;
  std::string def;
  const char* env;  // "" for none
  std::string usage;
};

std::vector<Flag> globalFlags() {
  return {
      {"internal-dns", "", Kind::Switch, "", "", "use a built-in DNS stub resolver rather than the host operating system"},
      {"classic", "", Kind::Switch, "", "", "toggle between the classic mode (insecure due to local attack vector) and new mode (secure)"},
      {"remember", "", Kind::Switch, "", "", "save these settings to reuse next time"},
      {"debug", "", Kind::Switch, "", "", "toggle debug mode"},
      {"yes", "", Kind::Switch, "", "", "automatically agree to all prompts"},
      {"stdout", "", Kind::Switch, "", "", "redirect file to stdout"},
      {"no-compress", "", Kind::Switch, "", "", "disable compression"},
      {"ask", "", Kind::Switch, "", "", "make sure sender and recipient are prompted"},
      {"local", "", Kind::Switch, "", "", "force to use only local connections"},
      {"ignore-stdin", "", Kind::Switch, "", "", "ignore piped stdin"},
      {"overwrite", "", Kind::Switch, "", "", "do not prompt to overwrite or resume"},
      {"testing", "", Kind::Switch, "", "", "flag for testing purposes"},
      {"quiet", "", Kind::Switch, "", "", "disable all output"},
      {"disable-clipboard", "", Kind::Switch, "", "", "disable copy to clipboard"},
      {"extended-clipboard", "", Kind::Switch, "", "", "copy full command with secret as env variable to clipboard"},
      {"multicast", "", Kind::Text, "239.255.255.250", "", "multicast address to use for local discovery"},
      {"curve", "", Kind::Text, "p256", "", "choose an encryption curve (p521, p256, p384, siec, ed25519)"},
      {"ip", "", Kind::Text, "", "", "set sender ip if known e.g. 10.0.0.1:9009, [::1]:9009"},
      {"relay", "", Kind::Text, models::DefaultRelayAddress(), "ZORV_RELAY", "address of the relay"},
      {"relay6", "", Kind::Text, models::DefaultRelayAddress6(), "ZORV_RELAY6", "ipv6 address of the relay"},
      {"out", "", Kind::Text, ".", "", "specify an output folder to receive the file"},
      {"pass", "", Kind::Text, models::DefaultRelayPassword, "ZORV_PASS", "password for the relay"},
      {"socks5", "", Kind::Text, "", "SOCKS5_PROXY", "add a socks5 proxy"},
      {"connect", "", Kind::Text, "", "HTTP_PROXY", "add a http proxy"},
      {"throttleUpload", "", Kind::Text, "", "", "throttle the upload speed e.g. 500k"},
  };
}

// Flags accepted after the word send. socks5 and connect repeat global names so that they can be
// written there as well; for a send, Values finds these entries first.
std::vector<Flag> sendFlags() {
  return {
      {"zip", "", Kind::Switch, "", "", "zip folder before sending"},
      {"code", "c", Kind::Text, "", "", "codephrase used to connect to relay (at least 6 characters)"},
      {"hash", "", Kind::Text, "xxhash", "", "hash algorithm (xxhash, imohash, md5)"},
      {"text", "t", Kind::Text, "", "", "send some text"},
      {"no-local", "", Kind::Switch, "", "", "disable local relay when sending"},
      {"no-multi", "", Kind::Switch, "", "", "disable multiplexing"},
      {"git", "", Kind::Switch, "", "", "enable .gitignore respect / don't send ignored files"},
      {"port", "", Kind::Integer, "9009", "", "base port for the relay"},
      {"transfers", "", Kind::Integer, "4", "", "number of ports to use for transfers"},
      {"qrcode", "qr", Kind::Switch, "", "", "show receive code as a qrcode"},
      {"exclude", "", Kind::Text, "", "", "exclude files if they contain any of the comma separated strings"},
      {"socks5", "", Kind::Text, "", "SOCKS5_PROXY", "add a socks5 proxy"},
      {"connect", "", Kind::Text, "", "HTTP_PROXY", "add a http proxy"},
  };
}

// ports has a default, so its String is non-empty even when nobody gave it; IsSet tells the two
// cases apart.
std::vector<Flag> relayFlags() {
  return {
      {"host", "", Kind::Text, "", "", "host of the relay"},
      {"ports", "", Kind::Text, "9009,9010,9011,9012,9013", "ZORV_PORTS", "ports of the relay"},
      {"port", "", Kind::Integer, "9009", "ZORV_PORT", "base port for the relay"},
      {"transfers", "", Kind::Integer, "5", "", "number of ports to use for relay"},
  };
}

// Accepts only text that is an integer to its last character and fits an int: "12x" stops early,
// "+5" has a sign from_chars does not take, and 99999999999 is out of range. On failure out keeps
// its value.
bool parseInt(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

void addFlags(CLI::App* app, const std::vector<Flag>& flags) {
  static const CLI::Validator integer(
      [](std::string& s) -> std::string {
        int v;
        // CLI11 takes an empty string as valid and other text as the error message.
        return parseInt(s, v) ? std::string() : "invalid value \"" + s + "\": not an integer";
      },
      "");
  for (const Flag& f : flags) {
    std::string names = "--" + std::string(f.name);
    // A one-letter alias becomes a short flag, a longer one a second long name: code gives
    // "-c,--code", qrcode gives "--qrcode,--qr".
    if (std::string_view(f.alias).size() == 1) names = "-" + std::string(f.alias) + "," + names;
    else if (*f.alias) names += ",--" + std::string(f.alias);
    CLI::Option* o = nullptr;
    if (f.kind == Kind::Switch) {
      o = app->add_flag(names, f.usage);
    } else {
      // A repeated option keeps its last value instead of failing: "--out a --out b" gives b.
      o = app->add_option(names, f.usage)->take_last();
      // This only records the text that Values::String falls back to; the option still counts as
      // not given.
      if (!f.def.empty()) o->default_str(f.def);
      o->type_name(f.kind == Kind::Integer ? "INT" : "TEXT");
      if (f.kind == Kind::Integer) o->check(integer);
    }
    // CLI11 reads the variable when the option is missing from the command line, and the value
    // then counts as given, so IsSet is true.
    if (*f.env) o->envname(f.env);
  }
}

// A command's description is its short usage, shown in the list of commands; its own help starts
// with these texts instead.
struct Texts {
  std::string usageLine;    // after "Usage: "
  std::string description;  // first line of the help
};

// Replaces the description and usage line in the help of each application or command listed in
// texts. Those without an entry, such as the fish command, keep CLI11's own wording.
class Formatter : public CLI::Formatter {
 public:
  std::map<const CLI::App*, Texts> texts;

  std::string make_description(const CLI::App* app) const override {
    auto it = texts.find(app);
    if (it == texts.end()) return CLI::Formatter::make_description(app);
    return it->second.description + "\n";
  }
  std::string make_usage(const CLI::App* app, std::string name) const override {
    auto it = texts.find(app);
    if (it == texts.end()) return CLI::Formatter::make_usage(app, std::move(name));
    return "Usage: " + it->second.usageLine + "\n";
  }
};

// Owns the parser and what it writes to. The positional options store into args and sendArgs by
// reference, and the formatter's map is keyed by the addresses of the parsers, so the object must
// stay where it was created; build hands it out by pointer for that. The three command pointers
// belong to app.
struct Application {
  CLI::App app{kUsage, "zorv"};
  CLI::App* send = nullptr;
  CLI::App* relay = nullptr;
  CLI::App* fish = nullptr;
  std::vector<std::string> args;
  std::vector<std::string> sendArgs;
  std::shared_ptr<Formatter> formatter = std::make_shared<Formatter>();
};

std::unique_ptr<Application> build() {
  auto a = std::make_unique<Application>();
  CLI::App& app = a->app;
  // Formatter and help flag have to be set before the commands are added, because a CLI11
  // subcommand copies them from its parent when it is created.
  app.formatter(a->formatter);
  app.set_version_flag("-v,--version", "zorv version " + VersionText(), "print the version");
  app.set_help_flag("-h,--help", "show help");
  addFlags(&app, globalFlags());
  // An empty group hides an entry from the help; the positional still collects file names or a
  // code phrase.
  app.add_option("args", a->args)->group("");

  a->send = app.add_subcommand("send", "send file(s), or folder (see options with zorv send -h)");
  a->send->group("Commands");
  addFlags(a->send, sendFlags());
  a->send->add_option("files", a->sendArgs)->group("");

  a->relay = app.add_subcommand("relay", "start your own relay (optional)");
  a->relay->group("Commands");
  addFlags(a->relay, relayFlags());

  a->fish = app.add_subcommand("generate-fish-completion", "generate fish completion and output to stdout");
  // The empty group also makes FishCompletion leave this command out.
  a->fish->group("");

  // The application's time stamp is when this run started, as no build time is recorded.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
  app.footer(std::string("Compiled: ") + stamp);
  a->formatter->texts[&app] = {kUsageText, std::string("zorv ") + VersionText() + " - " + kUsage};
  a->formatter->texts[a->send] = {"zorv send [command options] [filename(s) or folder]",
                                  "send file(s), or folder, over the relay"};
  a->formatter->texts[a->relay] = {"zorv relay [command options]", "start relay"};
  return a;
}

// Bash completion: the word list for the command being typed (commands and flags at the top,
// the command's flags after a command word).
void printBashCompletion(const Application& a, const std::vector<std::string>& args) {
  const CLI::App* cmd = &a.app;
  // Skips the program name and the final --generate-bash-completion. The last command word found
  // decides: "zorv send" lists the flags of send.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "send") cmd = a.send;
    else if (args[i] == "relay") cmd = a.relay;
  }
  if (cmd == &a.app) {
    std::printf("send\nrelay\n");
  }
  for (const CLI::Option* o : cmd->get_options()) {
    for (const std::string& n : o->get_lnames()) std::printf("--%s\n", n.c_str());
  }
}

}  // namespace

std::string VersionText() { return std::string("v") + kVersion; }

// The order of chain_ is the precedence: for a send, "socks5" comes from the command, while
// "relay" is found only on the application. Null means that no command in the chain has the long
// name.
const CLI::Option* Values::find(const std::string& name) const {
  for (const CLI::App* app : chain_) {
    if (const CLI::Option* o = app->get_option_no_throw("--" + name)) return o;
  }
  return nullptr;
}

std::string Values::String(const std::string& name) const {
  const CLI::Option* o = find(name);
  if (!o) return {};
  // Given values, from the command line or a variable, win over the default text.
  if (o->count() > 0 && !o->results().empty()) return o->results().back();
  return o->get_default_str();
}

bool Values::Bool(const std::string& name) const {
  const CLI::Option* o = find(name);
  return o && o->count() > 0;
}

// Goes through String, so the default is parsed as well: relay's port left out gives 9009 from
// "9009". An option without default or value gives 0.
int Values::Int(const std::string& name) const {
  int v = 0;
  if (!parseInt(String(name), v)) return 0;
  return v;
}

// A default does not count: with --port left out this is false although Int gives 9009.
bool Values::IsSet(const std::string& name) const {
  const CLI::Option* o = find(name);
  return o && o->count() > 0;
}

std::vector<std::string> Values::Args() const {
  if (chain_.empty()) return {};
  // Only a subcommand has a parent, and send names its positional "files" where the application
  // has "args". The relay command has neither, which gives an empty list.
  const CLI::Option* o = chain_.front()->get_option_no_throw(chain_.front()->get_parent() ? "files" : "args");
  if (!o) return {};
  return o->results();
}

std::vector<std::string> NormalizeSingleDash(const CLI::App& app, std::vector<std::string> args) {
  std::vector<const CLI::App*> apps{&app};
  // The empty filter returns every subcommand; without an argument CLI11 would return only those
  // already parsed, which is none at this point.
  for (const CLI::App* sub : app.get_subcommands({})) apps.push_back(sub);
  auto known = [&](const std::string& name) {
    for (const CLI::App* a : apps) {
      for (const CLI::Option* o : a->get_options()) {
        for (const std::string& n : o->get_lnames()) {
          if (n == name) return true;
        }
      }
    }
    return false;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    std::string& s = args[i];
    if (s == "--") break;
    if (s.size() < 3 || s[0] != '-' || s[1] == '-') continue;
    // The name ends before any "=": "-out=dir" yields "out" and becomes "--out=dir". An unknown
    // name stays, so "-cabc" is still -c with the value abc, while "-text" turns into --text.
    std::string name = s.substr(1, s.find('=') == std::string::npos ? std::string::npos : s.find('=') - 1);
    if (known(name)) s = "-" + s;
  }
  return args;
}

std::string FishCompletion(const CLI::App& app) {
  auto quote = [](std::string s) {
    std::string out = "'";
    for (char c : s) {
      // Inside single quotes fish treats only the quote and the backslash as escapable: don't
      // becomes 'don\'t'.
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  };
  std::string out = "# zorv fish shell completion\n\n";
  // The helper fails once send or relay has been typed, which stops the suggestions that hang on
  // it.
  out += "function __fish_zorv_no_subcommand --description 'Test if there has been any subcommand yet'\n"
         "    for i in (commandline -opc)\n"
         "        if contains -- $i send relay\n"
         "            return 1\n"
         "        end\n"
         "    end\n"
         "    return 0\n"
         "end\n\n";
  auto options = [&](const CLI::App& a, const std::string& cond) {
    for (const CLI::Option* o : a.get_options()) {
      // Positionals have no long name, and an empty group marks hidden options.
      if (o->get_lnames().empty() || o->get_group().empty()) continue;
      std::string line = "complete -c zorv -n " + quote(cond);
      for (const std::string& n : o->get_lnames()) line += " -l " + n;
      for (const std::string& n : o->get_snames()) line += " -s " + n;
      if (o->get_type_size() != 0) line += " -r";
      line += " -d " + quote(o->get_description()) + "\n";
      out += line;
    }
  };
  options(app, "__fish_zorv_no_subcommand");
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_group().empty()) continue;
    out += "complete -c zorv -n '__fish_zorv_no_subcommand' -f -a " + quote(sub->get_name()) + " -d " +
           quote(sub->get_description()) + "\n";
    // __fish_seen_subcommand_from comes with fish, so the script does not define it.
    options(*sub, "__fish_seen_subcommand_from " + sub->get_name());
  }
  return out;
}

Result<> Run(std::vector<std::string> args) {
  auto a = build();
  // Guarantees a program name, which the later rend() - 1 relies on.
  if (args.empty()) args.push_back("zorv");
  args = NormalizeSingleDash(a->app, std::move(args));
  // Answered before parsing, since CLI11 does not know this flag and would report an error.
  if (args.size() > 1 && args.back() == "--generate-bash-completion") {
    printBashCompletion(*a, args);
    return Ok();
  }
  // Stopping one short of rend() drops the program name: {"zorv", "send", "a"} becomes {"a",
  // "send"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);  // CLI11 takes them reversed
  // CLI::Success derives from CLI::ParseError, so its handler has to come first; otherwise a
  // request for help would return as a failure.
  try {
    a->app.parse(reversed);
  } catch (const CLI::Success& e) {
    a->app.exit(e);  // help or version, written to standard output
    return Ok();
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }
  // The command stands before the application in the chain, which gives its own flags precedence.
  if (a->send->parsed()) return SendAction(Values({a->send, &a->app}));
  if (a->relay->parsed()) return RelayAction(Values({a->relay, &a->app}));
  if (a->fish->parsed()) {
    std::fputs(FishCompletion(a->app).c_str(), stdout);
    return Ok();
  }
  return DefaultAction(Values({&a->app}));
}

bool IsPiped() {
  struct stat st {};
  if (::fstat(0, &st) != 0) return false;
  // A terminal is a character device, but so is /dev/null: input redirected from there does not
  // count as piped.
  return !S_ISCHR(st.st_mode);
}

bool IsCLIMode(const std::vector<std::string>& args) {
  if (IsPiped()) return true;
  if (args.size() <= 1) return false;
  // One argument that stat cannot examine is enough. "zorv send a.txt" is command-line mode as
  // long as nothing called "send" exists in the working directory.
  for (size_t i = 1; i < args.size(); ++i) {
    struct stat st {};
    if (::stat(args[i].c_str(), &st) != 0) return true;
  }
  return false;
}

}  // namespace zorv::cli
