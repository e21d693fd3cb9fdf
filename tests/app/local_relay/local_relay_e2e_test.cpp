// The local relay from the host row on 127.0.0.1: real command-line senders and receivers move a
// file through it (the sender reading a send.json the graphical writer made), a busy port, a
// window rebuild and the re-check after relay-profile changes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>

#include "../app_test_util.hpp"
#include "../ports_test_util.hpp"
#include "relay/local_relay.hpp"
#include "prefs/options_file.hpp"
#include "prefs/prefs.hpp"
#include "relay/relay_profiles.hpp"
#include "prefs/select_widget.hpp"
#include "codes/share_link.hpp"
#include "tcp/client.hpp"

namespace zorv::app {
namespace {

using test::freePorts;
using test::joined;
using test::waitFor;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool answers(const std::string& port) { return static_cast<bool>(tcp::PingServer("127.0.0.1:" + port)); }

std::vector<std::string> toastTexts(QWidget& window) {
  std::vector<std::string> out;
  for (auto* l : window.findChildren<QLabel*>("toastText")) out.push_back(l->text().toStdString());
  return out;
}

bool anyToastContains(QWidget& window, const std::string& part) {
  for (const auto& t : toastTexts(window))
    if (t.find(part) != std::string::npos) return true;
  return false;
}

struct LocalRelayE2E : ::testing::Test {
  void SetUp() override {
    old = setPrefs(std::make_shared<Preferences>(dir.path() + "/prefs.json"));
    ASSERT_TRUE(prefs().SetSecret("relay-password", "s3cret-pw"));
    ports = freePorts();
    ASSERT_TRUE(prefs().SetString("relay-ports", joined(ports)));
    window.resize(350, 700);
    window.show();
    select.reset(hostRow());
  }
  void TearDown() override {
    stopLocalRelay();
    select.reset();
    test::drainEvents();
    setPrefs(old);
  }
  // The row of a (re)built Settings tab; loopback stands in for a LAN address.
  Select* hostRow() {
    Select* s = createHostSelect(qApp, &window);
    s->SetOptions({"...", "127.0.0.1"});
    return s;
  }
  void serve() {
    select->SetSelected("127.0.0.1");
    ASSERT_TRUE(waitFor([&] { return answers(ports[0]) && answers(ports[4]); }));
    ASSERT_TRUE(waitFor([&] { return anyToastContains(window, "☑ 127.0.0.1:" + ports[0]); }));
  }

  test::TempDir dir;
  std::shared_ptr<Preferences> old;
  std::vector<std::string> ports;
  QWidget window;
  std::unique_ptr<Select> select;
};

TEST_F(LocalRelayE2E, SenderReadingTheGraphicalSendJsonMovesAFileToAReceiver) {
  serve();
  EXPECT_EQ(prefs().String("host"), "127.0.0.1");
  auto served = servedRelay();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->ports, ports);

  // What a graphical send through this relay leaves behind for the command line.
  ASSERT_TRUE(prefs().SetBool("remember", true));
  Options o;
  o.IsSender = true;
  o.SharedSecret = "4821-never-stored-here";
  o.RelayAddress = "127.0.0.1:" + ports[0];
  o.RelayPorts = ports;
  o.RelayPassword = "s3cret-pw";
  o.DisableLocal = true;
  o.Curve = "p256";
  o.HashAlgorithm = "xxhash";
  rememberTransfer(prefs(), true, o);
  EXPECT_TRUE(prefs().Bool("send"));
  std::string sendJson = readFile(std::string(std::getenv("ZORV_CONFIG_DIR")) + "/send.json");
  EXPECT_NE(sendJson.find("\"RelayAddress\": \"non-default: 127.0.0.1:" + ports[0] + "\""), std::string::npos) << sendJson;
  EXPECT_EQ(sendJson.find("s3cret-pw"), std::string::npos);
  // The whole phrase: a free port such as 48210 may well contain its first digits.
  EXPECT_EQ(sendJson.find("never-stored-here"), std::string::npos) << sendJson;

  std::string src = dir.path() + "/src", dst = dir.path() + "/dst";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(dst);
  std::string payload(300000, 'z');
  for (size_t i = 0; i < payload.size(); i += 7) payload[i] = static_cast<char>('a' + i % 26);
  std::ofstream(src + "/note.txt", std::ios::binary) << payload;

  // The build puts zorv one folder above this test's executable.
  QString bin = QCoreApplication::applicationDirPath() + "/../zorv";
  if (const char* env = std::getenv("ZORV_BIN"); env && *env) bin = env;
  ASSERT_TRUE(QFileInfo(bin).isExecutable()) << bin.toStdString();
  const std::string code = "7351-relay-gui-check";
  QProcess sender, receiver;
  sender.setWorkingDirectory(QString::fromStdString(src));
  // No --relay, no --pass: both come from send.json (the password from the secret store).
  sender.start(bin, {"--disable-clipboard", "send", "--code", QString::fromStdString(code), "note.txt"});
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("ZORV_SECRET", QString::fromStdString(code));
  receiver.setProcessEnvironment(env);
  receiver.setWorkingDirectory(QString::fromStdString(dst));
  receiver.start(bin, {"--disable-clipboard", "--relay", QString::fromStdString("127.0.0.1:" + ports[0]), "--pass",
                       "s3cret-pw", "--yes"});
  auto finished = [](QProcess& p) { return p.state() == QProcess::NotRunning; };
  ASSERT_TRUE(waitFor([&] { return finished(sender) && finished(receiver); }, 180s));
  EXPECT_EQ(receiver.exitCode(), 0) << receiver.readAllStandardError().toStdString();
  EXPECT_EQ(sender.exitCode(), 0) << sender.readAllStandardError().toStdString();
  EXPECT_EQ(readFile(dst + "/note.txt"), payload);
}

TEST_F(LocalRelayE2E, BusyPortGivesTheErrorToastAndTheRowGoesBack) {
  // Someone else holds a data port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(ports[2])));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  select->SetSelected("127.0.0.1");
  EXPECT_TRUE(waitFor([&] { return select->Selected == "..."; }));
  EXPECT_TRUE(waitFor([&] { return anyToastContains(window, "error listening on"); }));
  EXPECT_EQ(prefs().String("host"), "...");
  EXPECT_FALSE(servedRelay());
  // The ports it did open are closed again.
  EXPECT_TRUE(waitFor([&] { return !answers(ports[1]); }));
  ::close(fd);
}

TEST_F(LocalRelayE2E, RebuildAdoptsTheServingRelay) {
  serve();
  select.reset(hostRow());  // the window was rebuilt
  EXPECT_EQ(select->Selected, "127.0.0.1");
  test::drainEvents();
  auto served = servedRelay();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->host, "127.0.0.1");
  EXPECT_TRUE(answers(ports[0]));
  EXPECT_FALSE(anyToastContains(window, "error listening"));
  select->SetSelected("...");
  EXPECT_TRUE(waitFor([&] { return !answers(ports[0]); }));
  EXPECT_TRUE(anyToastContains(window, "☐ 127.0.0.1:" + ports[0]));
}

TEST_F(LocalRelayE2E, RecheckRestartsOnNewPortsAndStopsOnAnotherHost) {
  serve();
  auto fresh = freePorts();
  ASSERT_TRUE(prefs().SetString("relay-ports", joined(fresh)));
  ASSERT_TRUE(hostRecheck());
  hostRecheck()();
  ASSERT_TRUE(waitFor([&] { return answers(fresh[0]) && !answers(ports[0]); }));
  EXPECT_EQ(servedRelay()->ports, fresh);
  hostRecheck()();  // nothing changed: keeps serving
  EXPECT_TRUE(answers(fresh[0]));
  ASSERT_TRUE(prefs().SetString("relay-address", ""));  // an empty relay address keeps it running
  hostRecheck()();
  EXPECT_TRUE(answers(fresh[0]));
  ASSERT_TRUE(prefs().SetString("relay-address", "192.0.2.9:9009"));
  hostRecheck()();
  EXPECT_TRUE(waitFor([&] { return !answers(fresh[0]); }));
  EXPECT_EQ(select->Selected, "...");
  EXPECT_EQ(prefs().String("host"), "...");
}

TEST_F(LocalRelayE2E, ToastAndShareLinkNameThePortsReallyServed) {
  // A single port runs the five defaults (free here: this namespace is the test's own).
  ASSERT_TRUE(prefs().SetString("relay-ports", "9100"));
  ports = relayPortList("9100");
  serve();
  ASSERT_TRUE(prefs().SetString("secret", "2222-link-words"));
  ASSERT_TRUE(prefs().SetBool("force-local", true));
  auto lines = fromURI(setClipboard());
  ASSERT_TRUE(lines);
  EXPECT_EQ((*lines)[2], "127.0.0.1");
  EXPECT_EQ((*lines)[4], joined(ports));
}

TEST_F(LocalRelayE2E, SinglePortServesTheDefaultFive) {
  EXPECT_EQ(relayPortList("9100"), (std::vector<std::string>{"9009", "9010", "9011", "9012", "9013"}));
  EXPECT_EQ(relayPortList(""), relayPortList("9100"));
  EXPECT_EQ(relayPortList("1,2"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace zorv::app
