// How flags, variables, standard input and remembered settings become the options of one engine
// run. The engine is a recorder here; the real transfers run in tests/e2e/test_cli.py.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "cli/cli.hpp"
#include "cli/engine.hpp"
#include "cli/lineedit.hpp"
#include "models/models.hpp"
#include "net/machine_addrs.hpp"
#include "zorv/saved_options.hpp"

namespace zorv::cli {
namespace {

namespace fs = std::filesystem;

// The parts of one Relay call the tests compare; the context and the first string are dropped.
struct RelayCall {
  std::string host, port, password, banner;
};

// Replaces the engine and moves no data: New copies the options, Send reads the files it is
// handed, and Relay and SetProxies note their arguments. Each test drives the command line through
// run() or ran() and then looks in here.
struct Recorder : Engine {
  std::optional<Options> options;
  FilesInfo files;
  std::vector<std::string> fileContents;
  std::vector<RelayCall> relays;
  // Starting at "unset" tells a SetProxies call with empty texts from no call at all.
  std::string socks5 = "unset", connect = "unset";
  // Guards relays inside Relay. The tests clear and read the list without it, before Run starts
  // and after it has returned.
  std::mutex mu;

  // Holds a plain pointer back to the recorder, so the recorder must outlive every transfer it
  // hands out.
  struct T : Transfer {
    Recorder* r;
    explicit T(Recorder* r) : r(r) {}
    Result<> Send(const FilesInfo& f) override {
      r->files = f;
      for (const FileInfo& fi : f.files) {
        // The content is read during Send because the temporary file behind --text or piped input
        // is gone once the send returns.
        std::ifstream in(fi.FolderSource + "/" + fi.Name);
        std::stringstream ss;
        ss << in.rdbuf();
        r->fileContents.push_back(ss.str());
      }
      return Ok();
    }
    Result<> Receive() override { return Ok(); }
  };
  Result<std::unique_ptr<Transfer>> New(const Options& o) override {
    // A filled options field is also the sign that a run got as far as the engine; tests of
    // refused runs expect it empty.
    options = o;
    return std::unique_ptr<Transfer>(std::make_unique<T>(this));
  }
  Result<> Relay(Ctx, std::string, std::string host, std::string port, std::string password,
                 std::string banner) override {
    std::lock_guard lock(mu);
    relays.push_back({host, port, password, banner});
    return Ok();
  }
  void SetProxies(const std::string& s, const std::string& c) override {
    socks5 = s;
    connect = c;
  }
};

// Both ends count: ports(9009, 9013) gives the five texts 9009 to 9013, and from == to gives one.
std::vector<std::string> ports(int from, int to) {
  std::vector<std::string> p;
  for (int i = from; i <= to; ++i) p.push_back(std::to_string(i));
  return p;
}

// A file that cannot be opened reads as an empty text, not as an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own folder tree, configuration folder, standard input and recorder. Working
// directory, environment and descriptor 0 belong to the whole process, so these tests cannot run
// side by side in threads.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; what an earlier process
    // with the same id left behind is removed first.
    dir_ = fs::temp_directory_path() / ("zorv-cli-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    old_ = fs::current_path();
    fs::current_path(dir_ / "work");
    std::ofstream("a.txt") << "aaa";
    // Settings of the user's shell must not reach the tests. This also clears what an earlier test
    // set, since TearDown unsets only ZORV_CONFIG_DIR.
    for (const char* v : {"ZORV_SECRET", "ZORV_RELAY", "ZORV_RELAY6", "ZORV_PASS", "ZORV_PORTS", "ZORV_PORT",
                          "SOCKS5_PROXY", "HTTP_PROXY", "XDG_CONFIG_HOME"}) {
      ::unsetenv(v);
    }
    ::setenv("ZORV_CONFIG_DIR", (dir_ / "config").c_str(), 1);
    // --debug looks up the public address; keep that lookup on loopback.
    net::SetPublicIPService("http://127.0.0.1:1/");
    // The duplicate keeps the original input open while descriptor 0 is pointed elsewhere;
    // TearDown puts it back.
    savedStdin_ = ::dup(0);
    stdinFrom("/dev/null");
    SetEngine(rec_);
  }
  void TearDown() override {
    SetEngine(nullptr);
    ::dup2(savedStdin_, 0);
    ::close(savedStdin_);
    ::unsetenv("ZORV_CONFIG_DIR");
    // The working directory lies inside dir_, so it is left before the tree is deleted.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Standard input from a file (a redirection) or the null device (like a console, a
  // character device).
  void stdinFrom(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 0);
    ::close(fd);
  }
  void stdinText(const std::string& text) {
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before the file is opened for reading. Call this again before each run that is to
    // read input: a run leaves the position after what it consumed.
    std::ofstream(dir_ / "stdin") << text;
    stdinFrom(dir_ / "stdin");
  }
  // Puts the program name in front, as in argv, and clears what the last run recorded. The files
  // and proxy fields are left alone and keep their values until the engine sets them again.
  Result<> run(std::vector<std::string> args) {
    args.insert(args.begin(), "zorv");
    rec_->options.reset();
    rec_->relays.clear();
    rec_->fileContents.clear();
    return cli::Run(args);
  }
  // For runs that must reach the engine. A failure is reported but does not stop the test: default
  // options are returned and the caller's own checks go on.
  Options ran(std::vector<std::string> args) {
    auto r = run(args);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(rec_->options.has_value());
    return rec_->options.value_or(Options{});
  }

  fs::path dir_, old_;
  int savedStdin_ = -1;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
};

// Each case is a full command line with a check on the options the engine got. A send takes one
// port more than its transfers: port 10000 with 2 transfers gives 10000 to 10002. Zero transfers
// gives the same five ports as no option.
TEST_F(Cli, SendOptions) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Options&)> check;
  } cases[] = {
      {{"send", "--code", "abcdef1", "a.txt"},
       [](const Options& o) {
         EXPECT_TRUE(o.IsSender);
         EXPECT_EQ(o.SharedSecret, "abcdef1");
         EXPECT_EQ(o.RelayPorts, ports(9009, 9013));
         EXPECT_EQ(o.HashAlgorithm, "xxhash");
         EXPECT_EQ(o.Curve, "p256");
         EXPECT_EQ(o.MulticastAddress, "239.255.255.250");
         EXPECT_EQ(o.RelayPassword, models::DefaultRelayPassword);
         EXPECT_EQ(o.RelayAddress, models::DefaultRelayAddress());
         EXPECT_EQ(o.RelayAddress6, models::DefaultRelayAddress6());
         EXPECT_FALSE(o.SendingText);
       }},
      {{"send", "--port", "10000", "--transfers", "2", "a.txt"},
       [](const Options& o) { EXPECT_EQ(o.RelayPorts, ports(10000, 10002)); }},
      {{"send", "--transfers", "0", "a.txt"}, [](const Options& o) { EXPECT_EQ(o.RelayPorts, ports(9009, 9013)); }},
      {{"--relay", "10.0.0.5:9009", "send", "a.txt"},
       [](const Options& o) {
         // Naming one relay empties the other family's address, so the default relay of that
         // family is not used beside the chosen one. The next case shows the same the other way
         // round.
         EXPECT_EQ(o.RelayAddress, "10.0.0.5:9009");
         EXPECT_EQ(o.RelayAddress6, "");
       }},
      {{"--relay6", "[::1]:9009", "send", "a.txt"},
       [](const Options& o) {
         EXPECT_EQ(o.RelayAddress, "");
         EXPECT_EQ(o.RelayAddress6, "[::1]:9009");
       }},
      // Single-dash long forms, as the usage text shows them.
      {{"send", "-git", "-qr", "-no-local", "-c", "abcdefg", "a.txt"},
       [](const Options& o) {
         // A single dash before several letters is one long flag: -git is --git, not -g -i -t. The
         // one-letter -c still takes the code as its value.
         EXPECT_TRUE(o.GitIgnore);
         EXPECT_TRUE(o.ShowQrCode);
         EXPECT_TRUE(o.DisableLocal);
         EXPECT_EQ(o.SharedSecret, "abcdefg");
       }},
      {{"send", "--exclude", " Foo, ,BAR ", "a.txt"},
       [](const Options& o) { EXPECT_EQ(o.Exclude, (std::vector<std::string>{"foo", "bar"})); }},
      {{"--debug", "--yes", "--no-compress", "--ask", "--overwrite", "--curve", "siec", "--throttleUpload", "500k",
        "send", "--zip", "--no-multi", "--hash", "md5", "a.txt"},
       [](const Options& o) {
         // Flags before the command and flags after it end up in the same options.
         EXPECT_TRUE(o.Debug && o.NoPrompt && o.NoCompress && o.Ask && o.Overwrite && o.ZipFolder &&
                     o.NoMultiplexing);
         EXPECT_EQ(o.Curve, "siec");
         EXPECT_EQ(o.ThrottleUpload, "500k");
         EXPECT_EQ(o.HashAlgorithm, "md5");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    c.check(ran(c.args));
    EXPECT_EQ(rec_->files.files.size(), 1u);
  }
}

TEST_F(Cli, SendInputs) {
  // --text becomes a temporary file holding the text, gone once the send returns.
  Options o = ran({"send", "--text", "hello"});
  EXPECT_TRUE(o.SendingText);
  ASSERT_EQ(rec_->files.files.size(), 1u);
  // The text of --text goes out under the same kind of name as piped input; SendingText tells the
  // receiver's side of the options apart.
  EXPECT_TRUE(rec_->files.files[0].Name.starts_with("zorv-stdin-"));
  EXPECT_EQ(rec_->fileContents, std::vector<std::string>{"hello"});
  EXPECT_FALSE(fs::exists(rec_->files.files[0].Name));

  // Named paths win over redirected input, which is sent only when nothing is named (and it is
  // not ignored).
  stdinText("piped data");
  ran({"send", "a.txt"});
  // Comparing the whole list shows that the piped text was not sent as a second file.
  EXPECT_EQ(rec_->fileContents, std::vector<std::string>{"aaa"});
  stdinText("piped data");
  ran({"send"});
  EXPECT_EQ(rec_->fileContents, std::vector<std::string>{"piped data"});
  stdinText("piped data");
  // With input ignored and no path named there is nothing to send, so the run fails although data
  // is waiting.
  ASSERT_FALSE(run({"--ignore-stdin", "send"}));

  stdinFrom("/dev/null");
  // The null device is a character device like a console, so it does not count as redirected
  // input.
  auto r = run({"send"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "must specify file: zorv send [filename(s) or folder]");

  // A random phrase when none is given.
  o = ran({"send", "a.txt"});
  // Three hyphens make four parts, the shape of 7311-alpha-bravo-charlie.
  EXPECT_EQ(std::count(o.SharedSecret.begin(), o.SharedSecret.end(), '-'), 3) << o.SharedSecret;
}

TEST_F(Cli, Proxies) {
  ran({"--socks5", "global:1080", "send", "a.txt"});
  // Empty rather than "unset": the proxies were set for this run, but without the value given
  // before the command.
  EXPECT_EQ(rec_->socks5, "");  // a send reads its own option
  ran({"send", "--socks5", "s:1080", "--connect", "c:3128", "a.txt"});
  EXPECT_EQ(rec_->socks5, "s:1080");
  EXPECT_EQ(rec_->connect, "c:3128");
  ::setenv("SOCKS5_PROXY", "env:1080", 1);
  ran({"send", "a.txt"});
  // The variable fills in when the option is absent; the receive below takes it too.
  EXPECT_EQ(rec_->socks5, "env:1080");
  ran({"--yes", "abcdefgh"});
  EXPECT_EQ(rec_->socks5, "env:1080");
}

TEST_F(Cli, CodePhraseSources) {
  ::setenv("ZORV_SECRET", "envsecret1", 1);
  // Outside classic mode the variable beats --code on a send, whereas a phrase given to a receive
  // beats the variable.
  EXPECT_EQ(ran({"send", "--code", "given123", "a.txt"}).SharedSecret, "envsecret1");
  EXPECT_EQ(ran({"argsecret1"}).SharedSecret, "argsecret1");
  EXPECT_EQ(ran({}).SharedSecret, "envsecret1");
  // Two words are no code phrase, so the variable is used. Three or four words are joined with
  // hyphens.
  EXPECT_EQ(ran({"one", "two"}).SharedSecret, "envsecret1");
  EXPECT_EQ(ran({"7311", "alpha", "bravo", "charlie"}).SharedSecret, "7311-alpha-bravo-charlie");
  EXPECT_EQ(ran({"7311", "alpha", "bravo"}).SharedSecret, "7311-alpha-bravo");

  // Classic mode: the sender's --code wins again; the receiver is unaffected.
  stdinText("y\n");
  // The answer to the prompt switches the mode, and the mode is kept as a file, so it holds for
  // later runs.
  ASSERT_TRUE(run({"--classic"}));
  EXPECT_TRUE(fs::exists(dir_ / "config" / "classic_enabled"));
  EXPECT_EQ(slurp(dir_ / "config" / "classic_enabled"), "enabled");
  stdinFrom("/dev/null");
  EXPECT_EQ(ran({"send", "--code", "given123", "a.txt"}).SharedSecret, "given123");
  EXPECT_EQ(ran({}).SharedSecret, "envsecret1");
  stdinText("yes\n");
  // A second confirmed run switches the mode off by deleting the file. The extra word is not taken
  // as a code: the engine is never reached, as the last check shows.
  ASSERT_TRUE(run({"--classic", "--yes", "ignored"}));
  EXPECT_FALSE(fs::exists(dir_ / "config" / "classic_enabled"));
  EXPECT_FALSE(rec_->options);
}

TEST_F(Cli, ReceiveOptions) {
  Options o = ran({"--yes", "--local", "--ip", "10.0.0.1:9009", "--testing", "--stdout", "--pass", "pw",
                   "abcdefgh"});
  EXPECT_FALSE(o.IsSender);
  EXPECT_TRUE(o.NoPrompt && o.OnlyLocal && o.TestFlag && o.Stdout);
  EXPECT_EQ(o.IP, "10.0.0.1:9009");
  EXPECT_EQ(o.RelayPassword, "pw");
  // The port list is a sender's setting; a receive leaves it empty.
  EXPECT_TRUE(o.RelayPorts.empty());

  // A password option naming a file means the file's content.
  std::ofstream(dir_ / "pass.txt") << "  from-file\n";
  // Blanks and the line end around the file's content are cut off.
  EXPECT_EQ(ran({"--pass", (dir_ / "pass.txt").string(), "abcdefgh"}).RelayPassword, "from-file");
  ::setenv("ZORV_PASS", "envpass", 1);
  EXPECT_EQ(ran({"abcdefgh"}).RelayPassword, "envpass");

  // No code anywhere: the prompt reads it (not a terminal here: one plain line).
  stdinText("typed-code\n");
  EXPECT_EQ(ran({}).SharedSecret, "typed-code");
  stdinFrom("/dev/null");
  auto r = run({});
  ASSERT_FALSE(r);
  // Input that ends before any line was read is an error, not an empty code.
  EXPECT_EQ(r.error().text(), "EOF");
}

TEST_F(Cli, DidYouMeanToSend) {
  stdinText("n\n");
  // The word names an existing file, so the program asks whether a send was meant. The answer "n"
  // keeps it as a code phrase.
  Options o = ran({"a.txt"});
  EXPECT_FALSE(o.IsSender);
  EXPECT_EQ(o.SharedSecret, "a.txt");
  stdinText("\n");
  // An empty answer means yes. The question still reads standard input under --ignore-stdin, which
  // only keeps that input from being sent.
  o = ran({"--ignore-stdin", "a.txt"});
  EXPECT_TRUE(o.IsSender);
  EXPECT_EQ(o.RelayPorts, ports(9009, 9013));
  // This way into a send fills in the usual ports but leaves the hash empty, where the send
  // command gives "xxhash".
  EXPECT_EQ(o.HashAlgorithm, "");
  EXPECT_EQ(rec_->fileContents, std::vector<std::string>{"aaa"});
}

// Here the transfers are the number of ports itself, not one less as in a send: 3 from 9100 gives
// 9100 to 9102. Zero gives four ports, no option gives five, and fewer than two is refused.
TEST_F(Cli, Relay) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ports;  // empty: the two-ports error
  } cases[] = {
      {{"relay"}, ports(9009, 9013)},
      {{"relay", "--transfers", "0"}, ports(9009, 9012)},
      {{"relay", "--port", "9100", "--transfers", "3"}, ports(9100, 9102)},
      {{"relay", "--ports", "9200,9300"}, {"9200", "9300"}},
      {{"relay", "--transfers", "1"}, {}},
      {{"relay", "--ports", "9009"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    if (c.ports.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(),
                "relay requires at least two ports; specify --ports with two or more ports or set --transfers to 2+");
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // Keyed by port, so the check does not depend on the order in which the relays were started.
    std::map<std::string, std::string> banners;
    for (const RelayCall& call : rec_->relays) banners[call.port] = call.banner;
    ASSERT_EQ(banners.size(), c.ports.size());
    std::string want;
    // The first port announces the others: for 9009 to 9012 its banner is "9010,9011,9012". The
    // other ports get an empty banner.
    for (size_t i = 1; i < c.ports.size(); ++i) want += (i > 1 ? "," : "") + c.ports[i];
    EXPECT_EQ(banners[c.ports[0]], want);
    for (size_t i = 1; i < c.ports.size(); ++i) EXPECT_EQ(banners[c.ports[i]], "");
  }
  ::setenv("ZORV_PORTS", "9400,9401", 1);
  ::setenv("ZORV_PASS", "relaypw", 1);
  ASSERT_TRUE(run({"relay", "--host", "127.0.0.1"}));
  // Both ports come from ZORV_PORTS, and each relay gets the host option and the password
  // variable.
  ASSERT_EQ(rec_->relays.size(), 2u);
  for (const RelayCall& call : rec_->relays) {
    EXPECT_EQ(call.host, "127.0.0.1");
    EXPECT_EQ(call.password, "relaypw");
  }
}

TEST_F(Cli, ParseErrors) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"send", "--port", "abc", "a.txt"}, {"send", "--code"}, {"relay", "--nope"}}) {
    auto r = run(args);
    EXPECT_FALSE(r) << ::testing::PrintToString(args);
    // run() cleared the options, so an empty field proves the bad arguments were refused before
    // the engine was asked for a transfer.
    EXPECT_FALSE(rec_->options);
  }
}

TEST_F(Cli, RememberSend) {
  // One transfer gives two ports, 9100 and 9101, which the saved list below must show.
  Options o = ran({"--remember", "--pass", "secretpw", "send", "--code", "abcdef1", "--port", "9100", "--transfers",
                   "1", "--git", "a.txt"});
  fs::path sendJson = dir_ / "config" / "send.json";
  std::string text = slurp(sendJson);
  // Fixes the order of the keys and the four-space indent. The code phrase was given but is
  // written as an empty text, because secrets go to a file of their own.
  EXPECT_TRUE(text.starts_with("{\n    \"IsSender\": true,\n    \"SharedSecret\": \"\",\n    \"RoomName\": \"\",\n"))
      << text;
  // An unchanged relay is saved as the word "default", not as its address, so a later run uses the
  // default of its own time.
  EXPECT_NE(text.find("\n    \"RelayAddress\": \"default\",\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"RelayPorts\": [\n        \"9100\",\n        \"9101\"\n    ],\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"RelayPassword\": \"\",\n"), std::string::npos);
  EXPECT_NE(text.find("\"Exclude\": null"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"ExtendedClipboard\": false\n}")) << text;
  EXPECT_EQ(text.find("secretpw"), std::string::npos);
  EXPECT_EQ(text.find("abcdef1"), std::string::npos);
  // The mask drops all but the permission bits. The settings may be read by others; the secrets
  // file and the folder are for the owner only.
  EXPECT_EQ(fs::status(sendJson).permissions() & fs::perms::all, fs::perms(0644));
  fs::path secrets = dir_ / "config" / "secrets.json";
  EXPECT_EQ(fs::status(secrets).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_NE(slurp(secrets).find("secretpw"), std::string::npos);
  EXPECT_EQ(fs::status(dir_ / "config").permissions() & fs::perms::all, fs::perms(0700));

  o = ran({"send", "a.txt"});
  // The phrase comes back from the secrets file, since send.json holds only an empty text for it.
  EXPECT_EQ(o.SharedSecret, "abcdef1");
  EXPECT_EQ(o.RelayPorts, (std::vector<std::string>{"9100", "9101"}));
  EXPECT_EQ(o.RelayPassword, "secretpw");
  EXPECT_TRUE(o.GitIgnore);
  // A given port rebuilds the whole list with the usual number of transfers, 9200 to 9204; the two
  // saved ports do not limit it.
  EXPECT_EQ(ran({"send", "--port", "9200", "a.txt"}).RelayPorts, ports(9200, 9204));
  EXPECT_EQ(ran({"--pass", "other", "send", "--code", "zzzzzz1", "a.txt"}).RelayPassword, "other");

  // Without --code nothing is kept: the next send draws a new phrase.
  ran({"--remember", "send", "a.txt"});
  // Two sends in a row must differ, which shows that the drawn phrase was not saved, and neither
  // may be the phrase remembered before.
  std::string first = ran({"send", "a.txt"}).SharedSecret;
  EXPECT_NE(first, "abcdef1");
  EXPECT_NE(first, ran({"send", "a.txt"}).SharedSecret);

  // A damaged file stops every send that reads it; --remember overwrites it.
  std::ofstream(sendJson) << "{\"SharedSecret\": \"clear-secret1\" oops";
  auto damaged = run({"send", "a.txt"});
  ASSERT_FALSE(damaged);
  // The parse error must not quote the file, which may hold a secret in the clear.
  EXPECT_EQ(damaged.error().text().find("clear-secret1"), std::string::npos) << damaged.error().text();
  EXPECT_TRUE(run({"--remember", "send", "a.txt"}));
  EXPECT_TRUE(run({"send", "a.txt"}));
}

TEST_F(Cli, RememberReceive) {
  ran({"--remember", "--yes", "--relay", "10.0.0.5:9009", "--curve", "p384", "codephrase1"});
  std::string text = slurp(dir_ / "config" / "receive.json");
  // A chosen address is saved behind the mark "non-default: ", which sets it apart from the word
  // "default".
  EXPECT_NE(text.find("\"RelayAddress\": \"non-default: 10.0.0.5:9009\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"RelayPorts\": null"), std::string::npos);
  EXPECT_EQ(text.find("codephrase1"), std::string::npos);

  // With no arguments at all, code, curve and relay come from the saved receive.
  Options o = ran({});
  EXPECT_EQ(o.SharedSecret, "codephrase1");
  EXPECT_TRUE(o.NoPrompt);
  EXPECT_EQ(o.Curve, "p384");
  EXPECT_EQ(o.RelayAddress, "10.0.0.5:9009");
  EXPECT_EQ(o.RelayAddress6, models::DefaultRelayAddress6());  // a saved "default" changes nothing
  EXPECT_EQ(ran({"othercode1"}).SharedSecret, "othercode1");
  ::setenv("ZORV_RELAY", "10.9.9.9:9009", 1);
  // A variable beats the saved value, as a flag does.
  EXPECT_EQ(ran({}).RelayAddress, "10.9.9.9:9009");
  ::unsetenv("ZORV_RELAY");

  // Files of earlier versions hold secrets in the clear; they are read, and the next write moves
  // them out.
  std::ofstream(dir_ / "config" / "receive.json")
      << R"({"SharedSecret": "oldsecret1", "RelayPassword": "oldpw", "RelayAddress": "non-default:  10.0.0.6:9009 "})";
  o = ran({});
  EXPECT_EQ(o.SharedSecret, "oldsecret1");
  EXPECT_EQ(o.RelayPassword, "oldpw");
  // The blanks around the address after the mark are trimmed.
  EXPECT_EQ(o.RelayAddress, "10.0.0.6:9009");
  // Saving again writes receive.json without either secret; the last check finds the password
  // again through the secrets file.
  ran({"--remember", "--pass", "oldpw", "oldsecret1"});
  std::string rewritten = slurp(dir_ / "config" / "receive.json");
  EXPECT_EQ(rewritten.find("oldsecret1"), std::string::npos);
  EXPECT_EQ(rewritten.find("oldpw"), std::string::npos);
  EXPECT_EQ(ran({}).RelayPassword, "oldpw");
}

TEST_F(Cli, RememberWithoutConfigFolder) {
  // A folder that cannot be made: the send goes on without saving, the receive stops.
  std::ofstream(dir_ / "plain-file") << "x";
  ::setenv("ZORV_CONFIG_DIR", (dir_ / "plain-file" / "zorv").c_str(), 1);
  // No folder can be made below a plain file, whatever the user's rights, so this also fails for
  // root.
  EXPECT_TRUE(run({"--remember", "send", "--code", "abcdef1", "a.txt"}));
  EXPECT_TRUE(rec_->options);
  auto r = run({"--remember", "abcdefgh"});
  EXPECT_FALSE(r);
  EXPECT_FALSE(rec_->options);
}

// Uses the store directly, without the command line. Each text is filed under the settings file's
// name and the field, so send and receive keep separate passwords.
TEST(SecretStore, KeepsTextsOwnerOnly) {
  fs::path dir = fs::temp_directory_path() / ("zorv-secrets-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto store = FileSecretStore((dir / "secrets.json").string());
  // A store whose file does not exist yet answers with an empty text, not with an error; so does a
  // key that was removed.
  EXPECT_EQ(store->Get("send.json/RelayPassword").value(), "");
  ASSERT_TRUE(store->Put("send.json/RelayPassword", "pw1"));
  ASSERT_TRUE(store->Put("receive.json/SharedSecret", "code1"));
  EXPECT_EQ(fs::status(dir / "secrets.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store->Get("send.json/RelayPassword").value(), "pw1");
  ASSERT_TRUE(store->Put("send.json/RelayPassword", ""));  // an empty text is no secret: removed
  EXPECT_EQ(store->Get("send.json/RelayPassword").value(), "");
  ASSERT_TRUE(store->Delete("receive.json/SharedSecret"));
  EXPECT_EQ(store->Get("receive.json/SharedSecret").value(), "");
  std::ofstream(dir / "secrets.json") << "[1,";
  // Any lookup fails on a broken file, even for a key that was never stored, so damage is not
  // mistaken for a missing secret.
  EXPECT_FALSE(store->Get("x"));
  EXPECT_FALSE(store->Put("x", "y"));  // a damaged store is not silently replaced
  fs::remove_all(dir);
}

TEST(SavedOptions, EscapesMarkup) {
  Options o;
  o.IP = "<a&b>";
  std::string text = EncodeOptions(o);
  EXPECT_NE(text.find(R"("IP": "\u003ca\u0026b\u003e")"), std::string::npos) << text;
}

// The results are endings to append, and the length is that of the word begun after the last
// hyphen: "7311-academy-acro" gives "bat-" and 4 for "acro". A middle word brings its hyphen
// along, the last one does not: "acti" gives "ve" and "on". An unfinished number or an unknown
// word gives no ending, but still its length.
TEST(TabComplete, CodePhrase) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
    size_t length;
  } cases[] = {
      {"", {""}, 0},
      {"7311", {"-"}, 4},
      {"7311-", {""}, 0},
      {"7311-acade", {"my-"}, 5},
      {"7311-academy-acro", {"bat-"}, 4},
      {"7311-academy-acrobat-acti", {"ve", "on"}, 4},
      {"731", {}, 3},
      {"7311-zzzz", {}, 4},
  };
  for (const Case& c : cases) {
    auto [got, length] = TabComplete(c.line);
    EXPECT_EQ(got, c.want) << c.line;
    EXPECT_EQ(length, c.length) << c.line;
  }
}

}  // namespace
}  // namespace zorv::cli
