// Relay settings of a graphical transfer, the configuration folder, and the send.json and
// receive.json writer.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/models.hpp"
#include "prefs/options_file.hpp"
#include "prefs/relay_defaults.hpp"
#include "relay_test_util.hpp"
#include "core/shell_env.hpp"

namespace zorv::app {
namespace {

using Fixture = test::FreshRelayStores;

// Sets a variable, or removes it when value is null, and puts the earlier state back at the end of
// the scope. An empty string is a set variable, which the folder rules tell apart from a missing
// one. Only the name's pointer is kept, so the name must outlive the guard.
struct EnvGuard {
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The value is copied before setenv runs, since the pointer from getenv may not survive a
    // change to the environment.
    if (const char* v = std::getenv(name)) old_ = v;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // An empty old_ means the variable did not exist, so it is removed again and not left set to an
  // empty string.
  ~EnvGuard() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  const char* name_;
  std::optional<std::string> old_;
};

// Environment beats preference, and preference beats the built-in default. The steps build on one
// store and one env, so each expects what earlier steps left behind; their order matters.
TEST_F(Fixture, DefPrecedenceAndPortCompletion) {
  Preferences& p = prefs();
  ShellEnv env;
  // Neither environment nor preference: the default password, never looked up as a file.
  auto d = relayDefaults(p, env, false);
  EXPECT_EQ(d.password, models::DefaultRelayPassword);
  EXPECT_EQ(d.ports, "9009,9010,9011,9012,9013");
  EXPECT_EQ(d.address, "");

  ASSERT_TRUE(p.SetSecret("relay-password", "from-prefs"));
  EXPECT_EQ(relayDefaults(p, env, false).password, "from-prefs");
  env.envPass = "from-env";
  EXPECT_EQ(relayDefaults(p, env, false).password, "from-env");
  std::string file = dir.path() + "/pass.txt";
  // The spaces and the newline around the password must be trimmed away, giving "in-a-file".
  std::ofstream(file) << "  in-a-file\n";
  env.envPass = file;
  EXPECT_EQ(relayDefaults(p, env, false).password, "in-a-file");
  EXPECT_EQ(relayDefaults(p, env, true).password, file);  // mobile paths read no files

  // The port list is returned as typed, space included, but its first entry completes both
  // addresses: relay.test becomes relay.test:9100, and the IPv6 host gets brackets before its
  // port.
  ASSERT_TRUE(p.SetString("relay-ports", "9100, 9101"));
  ASSERT_TRUE(p.SetString("relay-address", "relay.test"));
  ASSERT_TRUE(p.SetString("relay6", "2001:db8::1"));
  ASSERT_TRUE(p.SetString("socks5", "socks5://pref"));
  d = relayDefaults(p, env, false);
  EXPECT_EQ(d.address, "relay.test:9100");
  EXPECT_EQ(d.address6, "[2001:db8::1]:9100");
  EXPECT_EQ(d.ports, "9100, 9101");
  EXPECT_EQ(d.socks5, "socks5://pref");
  // This address has its own port, so 7 stays and 9100 is not added.
  env.envRelay = "env.test:7";
  env.envSocks5 = "socks5://env";
  env.envConnect = "http://env";
  d = relayDefaults(p, env, false);
  EXPECT_EQ(d.address, "env.test:7");
  EXPECT_EQ(d.socks5, "socks5://env");
  EXPECT_EQ(d.connect, "http://env");
}

// Only the first listed port is used, trimmed of spaces. When that entry is blank, as in " ,9010",
// the host stays bare and 9010 is not tried. A plain ::1 needs brackets, or its port would read as
// part of the address.
TEST(CompleteRelayPort, Table) {
  struct Case {
    std::string address, ports, want;
  };
  const Case cases[] = {
      {"host", "9009,9010", "host:9009"},
      {"host", " 9100 ,9101", "host:9100"},
      {"::1", "9009", "[::1]:9009"},
      {"[::1]", "9009", "[::1]:9009"},  // brackets already there: no second pair
      {"[::1]:9010", "9009", "[::1]:9010"},
      {"host:9010", "9009", "host:9010"},
      {"host:", "9009", "host:"},        // an empty port is still a port
      {"0.0.0.0", "9009", "0.0.0.0"},    // a direct address of the sender
      {"", "9009", ""},
      {"host", "", "host"},
      {"host", " ,9010", "host"},
  };
  for (const auto& c : cases) EXPECT_EQ(completeRelayPort(c.address, c.ports), c.want) << c.address << " / " << c.ports;
}

TEST_F(Fixture, GetConfigDirTable) {
  std::string home = dir.path() + "/h";
  // HOME is pointed into the temporary folder so that the last row, with neither variable set, has
  // a known answer.
  EnvGuard h("HOME", home.c_str());
  struct Case {
    const char* zorv;
    const char* xdg;
    std::string want;
  };
  const Case cases[] = {
      {"/z/dir", "/x", "/z/dir"},
      {"", "/x", ""},  // set, even empty: the command line's rule
      {nullptr, "/x", "/x/zorv"},
      {nullptr, "", "/zorv"},
      {nullptr, nullptr, home + "/.config/zorv"},
  };
  for (const auto& c : cases) {
    // Both guards end with each pass, so no row sees the variables of the row before.
    EnvGuard z("ZORV_CONFIG_DIR", c.zorv);
    EnvGuard x("XDG_CONFIG_HOME", c.xdg);
    auto got = GetConfigDir(false);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // Neither a nor b exists yet, so passing true has to create the whole chain, with the last
  // folder open to its owner alone.
  std::string made = dir.path() + "/a/b/zorv";
  EnvGuard z("ZORV_CONFIG_DIR", made.c_str());
  ASSERT_TRUE(GetConfigDir(true));
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(getConfigFile(false, true), made + "/send.json");
  EXPECT_EQ(getConfigFile(false, false), made + "/receive.json");
}

// A zero base means 9009 and a zero count means five ports, each on its own: 0 and 3 give 9009 to
// 9011.
TEST(MakePorts, BaseAndCountDefaults) {
  EXPECT_EQ(makePorts(9100, 2), (std::vector<std::string>{"9100", "9101"}));
  EXPECT_EQ(makePorts(0, 3), (std::vector<std::string>{"9009", "9010", "9011"}));
  EXPECT_EQ(makePorts(0, 0), (std::vector<std::string>{"9009", "9010", "9011", "9012", "9013"}));
}

// An argument naming a readable file is replaced by the file's content without its newline;
// anything else is the password itself, even a path that does not exist.
TEST_F(Fixture, DeterminePass) {
  std::string file = dir.path() + "/pw";
  std::ofstream(file) << "hunter2\n";
  EXPECT_EQ(determinePass(file), "hunter2");
  EXPECT_EQ(determinePass(dir.path() + "/missing"), dir.path() + "/missing");
  EXPECT_EQ(determinePass(dir.path()), dir.path());  // a folder is no password file
  EXPECT_EQ(determinePass("plain"), "plain");
}

// A missing or broken file makes parse throw, which fails the calling test.
nlohmann::json readJSON(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

TEST_F(Fixture, SaveConfigWritesWhatTheCommandLineReads) {
  std::string cfg = dir.path() + "/cfg";
  // The folder is not created here, so the writer has to make it.
  EnvGuard z("ZORV_CONFIG_DIR", cfg.c_str());
  Preferences& p = prefs();
  Options o;
  o.IsSender = true;
  o.SharedSecret = "1234-secret-words";
  o.RelayPassword = "pw-not-in-file";
  o.RelayAddress6 = models::DefaultRelayAddress6() + ":9009";
  o.RelayPorts = {"9009", "9010"};

  // With remember off, neither the file nor the "send" preference may appear. This has to run
  // first, while both are still absent.
  ASSERT_TRUE(p.SetBool("remember", false));
  rememberTransfer(p, true, o);
  EXPECT_FALSE(std::filesystem::exists(cfg + "/send.json"));
  EXPECT_FALSE(p.Has("send"));

  ASSERT_TRUE(p.SetBool("remember", true));
  struct Case {
    std::string relay;
    std::string want;
  };
  const Case cases[] = {
      {models::DefaultRelayAddress(), "default"},
      {models::DefaultRelayAddress() + ":9009", "default"},
      {"relay.test:9009", "non-default: relay.test:9009"},
      {"", "non-default: "},  // local connections only
  };
  // Each pass overwrites the same send.json. The built-in relay is stored as the word "default",
  // with or without its port, and code and password are blanked although the options carry both.
  for (const auto& c : cases) {
    o.RelayAddress = c.relay;
    rememberTransfer(p, true, o);
    auto j = readJSON(cfg + "/send.json");
    EXPECT_EQ(j["RelayAddress"], c.want) << c.relay;
    EXPECT_EQ(j["RelayAddress6"], "default");
    EXPECT_EQ(j["SharedSecret"], "");
    EXPECT_EQ(j["RelayPassword"], "");
    EXPECT_EQ(j["IsSender"], true);
  }
  // This preference holds the direction of the last transfer: true after the sends, false after
  // the receive below.
  EXPECT_TRUE(p.Bool("send"));
  // Other relay ports complete the built-in IPv6 host with another port: still the default.
  o.RelayAddress6 = "[" + models::DefaultRelayAddress6() + "]:9100";
  o.RelayPorts = {"9100", "9101"};
  rememberTransfer(p, true, o);
  EXPECT_EQ(readJSON(cfg + "/send.json")["RelayAddress6"], "default");
  // One trailing space is enough to stop the address from counting as the built-in one, and the
  // space is kept in the stored text.
  o.RelayAddress6 = models::DefaultRelayAddress6() + " ";
  o.IsSender = false;
  rememberTransfer(p, false, o);
  EXPECT_FALSE(p.Bool("send"));
  auto j = readJSON(cfg + "/receive.json");
  EXPECT_EQ(j["RelayAddress6"], "non-default: " + models::DefaultRelayAddress6() + " ");
  auto back = ReadOptionsFile(cfg + "/receive.json");
  // Two checks in one: the read succeeded, and it yielded options to look into.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->RelayPassword, "pw-not-in-file");  // from the secret store
  struct stat st {};
  ASSERT_EQ(::stat((cfg + "/receive.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace zorv::app
