#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "crypt/crypt.hpp"
#include "models/models.hpp"
#include "net/net.hpp"
#include "pake/constants.hpp"
#include "pake/pake.hpp"
#include "relay_fixture.hpp"
#include "tcp/handshake_key.hpp"
#include "../under_asan.hpp"

namespace zorv::tcp {
namespace {

using namespace testing;

std::vector<uint8_t> Frame(std::string_view magic, uint32_t length, std::string_view payload) {
  std::vector<uint8_t> out(magic.begin(), magic.end());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> Frame(std::string_view payload) {
  return Frame("zorv", static_cast<uint32_t>(payload.size()), payload);
}

TEST(Relay, PingGetsPongAndNoRoom) {
  LogCapture logs;
  TestRelay relay("pass");
  auto c = comm::NewConnection(relay.Address());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Send("ping"));
  auto reply = (*c)->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(*reply), "pong");
  EXPECT_TRUE((*c)->Read().error().is("EOF"));
  EXPECT_TRUE(PingServer(relay.Address()));
  EXPECT_TRUE(logs.WaitFor("got ping"));
  EXPECT_TRUE(relay.Stop());
  EXPECT_FALSE(logs.Has(" has 1"));
}

TEST(Relay, PingServerFailsWithoutRelay) {
  auto idle = net::Listen("127.0.0.1:0");  // accepts in the kernel, never answers
  ASSERT_TRUE(idle);
  auto silent = PingServer((*idle)->Addr());
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().contains("i/o timeout")) << silent.error().text();
  std::string addr = (*idle)->Addr();
  (*idle).reset();
  auto refused = PingServer(addr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().contains("comm.NewConnection failed")) << refused.error().text();
}

TEST(Relay, TwoClientsArePipedAndAThirdGetsRoomFull) {
  TestRelay relay("pass");
  auto a = ConnectToTCPServer(relay.Address(), "pass", "room1");
  ASSERT_TRUE(a.error) << a.error.error().text();
  // Alone in the room, the first client is kept alive.
  auto ka = a.comm->Read();
  ASSERT_TRUE(ka);
  EXPECT_EQ(*ka, std::vector<uint8_t>{0x01});
  auto b = ConnectToTCPServer(relay.Address(), "pass", "room1");
  ASSERT_TRUE(b.error) << b.error.error().text();
  ExpectPiped(a.comm, b.comm);

  // Larger than one copy chunk, both ways at once; larger than a frame a client takes from a
  // stranger too, so the two first vouch for each other as a key exchange would.
  a.comm->SetMaxPayload(comm::kMaxPayload);
  b.comm->SetMaxPayload(comm::kMaxPayload);
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::jthread other([&] { ASSERT_TRUE(b.comm->Send(big)); });
  ASSERT_TRUE(a.comm->Send(big));
  auto atB = ReadData(b.comm);
  auto atA = ReadData(a.comm);
  other.join();
  ASSERT_TRUE(atB && atA);
  EXPECT_EQ(Text(*atB), big);
  EXPECT_EQ(Text(*atA), big);

  auto c = ConnectToTCPServer(relay.Address(), "pass", "room1");
  ASSERT_FALSE(c.error);
  EXPECT_EQ(c.error.error().text(), "got bad response: room full");
  EXPECT_EQ(c.banner, "ok");
  EXPECT_FALSE(c.clientAddress.empty());
  ASSERT_TRUE(c.comm);

  // The pipe ends when one side leaves; the other side sees its connection closed.
  a.comm->Close();
  EXPECT_FALSE(ReadData(b.comm));
}

TEST(Relay, PasswordRule) {
  const std::string P = "s3cret";
  const std::string D = models::DefaultRelayPassword;
  struct Case {
    std::string name, relayPassword, first, second;
    std::string firstError, secondError;  // empty: joins
  } cases[] = {
      {"both configured", P, P, P, "", ""},
      {"configured then default", P, P, D, "", ""},
      {"default then configured", P, D, P, "", ""},
      {"default with blanks then configured", P, " " + D + "\n", P, "", ""},
      {"configured between pasted wide spaces then default", P, "\u00a0" + P + "\u3000\r\n", D, "", ""},
      {"configured with line break then default", P, P + "\n", D, "", ""},
      {"both default", P, D, D, "", "got bad response: bad password"},
      {"default relay authorizes everyone", D, D, " " + D + "\n", "", ""},
      {"wrong", P, "wrong", "", "bad response: bad password", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestRelay relay(tc.relayPassword);
    auto a = ConnectToTCPServer(relay.Address(), tc.first, "r");
    ASSERT_TRUE(a.comm);
    if (!tc.firstError.empty()) {
      ASSERT_FALSE(a.error);
      EXPECT_EQ(a.error.error().text(), tc.firstError);
      EXPECT_EQ(a.banner, "");
      EXPECT_EQ(a.clientAddress, "");
      continue;
    }
    ASSERT_TRUE(a.error) << a.error.error().text();
    auto b = ConnectToTCPServer(relay.Address(), tc.second, "r");
    ASSERT_TRUE(b.comm);
    if (!tc.secondError.empty()) {
      ASSERT_FALSE(b.error);
      EXPECT_EQ(b.error.error().text(), tc.secondError);
      // The room is gone and the first client with it.
      EXPECT_FALSE(ReadData(a.comm));
      continue;
    }
    ASSERT_TRUE(b.error) << b.error.error().text();
    ExpectPiped(a.comm, b.comm);
  }
}

TEST(Relay, UnauthorizedFirstClientIsDroppedAfterItsWait) {
  LogCapture logs;
  TestRelay relay("s3cret");
  auto a = ConnectToTCPServer(relay.Address(), models::DefaultRelayPassword, "lonely");
  ASSERT_TRUE(a.error) << a.error.error().text();
  int keepAlives = 0;
  Error end;
  for (;;) {
    auto f = a.comm->Read();
    if (!f) {
      end = f.error();
      break;
    }
    ASSERT_EQ(*f, std::vector<uint8_t>{0x01});
    ++keepAlives;
  }
  EXPECT_GT(keepAlives, 0);
  EXPECT_TRUE(end.is("EOF")) << end.text();
  EXPECT_TRUE(logs.WaitFor("deleting room: lonely"));
  // The name is free again at once.
  auto again = ConnectToTCPServer(relay.Address(), "s3cret", "lonely");
  EXPECT_TRUE(again.error);
}

TEST(Relay, BannerAndClientAddressReachTheClient) {
  struct Case {
    std::string banner, want;
  } cases[] = {{"", "ok"}, {"9010,9011,9012,9013", "9010,9011,9012,9013"}};
  for (const auto& tc : cases) {
    TestRelay relay("pass", tc.banner);
    auto a = ConnectToTCPServer(relay.Address(), "pass", "b");
    ASSERT_TRUE(a.error) << a.error.error().text();
    EXPECT_EQ(a.banner, tc.want);
    EXPECT_EQ(a.clientAddress, a.comm->Connection()->LocalAddr());
  }
}

TEST(Relay, SilentClientIsDroppedAfterTheHandshakeBound) {
  LogCapture logs;
  auto t = FastTimings();
  t.handshake = std::chrono::milliseconds(200);
  TestRelay relay("pass", "", t);
  auto c = net::Dial(relay.Address(), std::chrono::seconds(5));
  ASSERT_TRUE(c);
  uint8_t buf[16];
  auto r = (*c)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("EOF")) << r.error().text();
  EXPECT_TRUE(logs.WaitFor("relay-" + (*c)->LocalAddr() + ": handshake not finished within 200ms"));
}

TEST(Relay, StopClosesEveryConnection) {
  auto relay = std::make_unique<TestRelay>("pass");
  auto waiting = ConnectToTCPServer(relay->Address(), "pass", "w");
  ASSERT_TRUE(waiting.error);
  auto a = ConnectToTCPServer(relay->Address(), "pass", "p");
  auto b = ConnectToTCPServer(relay->Address(), "pass", "p");
  ASSERT_TRUE(a.error && b.error);
  ExpectPiped(a.comm, b.comm);
  auto silent = net::Dial(relay->Address(), std::chrono::seconds(5));
  ASSERT_TRUE(silent);
  // Cancelling is a normal stop: no error, and no worker left waiting on a client.
  EXPECT_TRUE(relay->Stop());
  EXPECT_FALSE(ReadData(waiting.comm));
  EXPECT_FALSE(ReadData(a.comm));
  EXPECT_FALSE(ReadData(b.comm));
  uint8_t buf[4];
  EXPECT_FALSE((*silent)->Read(buf));
}

// A first client that has sent its end of stream still takes keep-alives, so only its end tells
// that it left: the next client of its room must wait alone, not be piped to it.
TEST(Relay, NewcomerAfterAFirstClientThatLeftWaitsInAFreshRoom) {
  LogCapture logs;
  TestRelay relay("pass");
  auto gone = ConnectToTCPServer(relay.Address(), "pass", "again");
  ASSERT_TRUE(gone.error) << gone.error.error().text();
  ASSERT_TRUE(gone.comm->Connection()->CloseWrite());
  auto next = ConnectToTCPServer(relay.Address(), "pass", "again");
  ASSERT_TRUE(next.error) << next.error.error().text();
  auto ka = next.comm->Read();
  ASSERT_TRUE(ka) << ka.error().text();
  EXPECT_EQ(*ka, std::vector<uint8_t>{0x01});
  EXPECT_TRUE(logs.WaitFor("room again: its first client has left"));
  EXPECT_FALSE(ReadData(gone.comm));  // its room went, and its connection with it
  auto partner = ConnectToTCPServer(relay.Address(), "pass", "again");
  ASSERT_TRUE(partner.error) << partner.error.error().text();
  ExpectPiped(next.comm, partner.comm);
}

// Workers that have finished (a ping's) and those still serving are all joined when the relay stops.
TEST(Relay, StopJoinsEveryWorker) {
  auto threads = [] {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
    return n;
  };
  // The process's one timer thread (of the contexts' deadlines) starts with the first relay.
  {
    TestRelay first("pass");
    EXPECT_TRUE(PingServer(first.Address()));
  }
  const size_t before = threads();
  {
    LogCapture logs;
    TestRelay relay("pass");
    EXPECT_TRUE(PingServer(relay.Address()));
    EXPECT_TRUE(logs.WaitFor("got ping"));
    auto waiting = ConnectToTCPServer(relay.Address(), "pass", "w");
    ASSERT_TRUE(waiting.error);
    EXPECT_TRUE(relay.Stop());
    EXPECT_EQ(threads(), before);
  }
}

// A relay listens exactly where it is asked.
TEST(Relay, ListensWhereAsked) {
  struct Case {
    std::string host;
    std::vector<std::string> reachable, unreachable;
  } cases[] = {
      {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
      {"::ffff:127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
      {"::1", {"::1"}, {"127.0.0.1"}},
      {"", {"127.0.0.1", "127.0.0.2", "::1"}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("host '" + tc.host + "'");
    TestRelay relay("pass", "", FastTimings(), tc.host);
    auto hp = net::SplitHostPort(relay.Address());
    ASSERT_TRUE(hp);
    for (const auto& ip : tc.reachable) EXPECT_TRUE(PingServer(net::JoinHostPort(ip, hp->second))) << ip;
    for (const auto& ip : tc.unreachable) EXPECT_FALSE(PingServer(net::JoinHostPort(ip, hp->second))) << ip;
  }
}

// Traffic in either direction keeps a pipe open; a pair quiet for the idle bound is cut.
TEST(Relay, PipeIsCutOnlyWhenIdle) {
  auto t = FastTimings();
  t.pipeIdle = std::chrono::milliseconds(1000);
  TestRelay relay("pass", "", t);
  auto a = ConnectToTCPServer(relay.Address(), "pass", "idle");
  auto b = ConnectToTCPServer(relay.Address(), "pass", "idle");
  ASSERT_TRUE(a.error && b.error);
  // Each direction in turn stays quiet for longer than the bound while the other one talks.
  for (const auto& [from, to] : {std::pair{a.comm, b.comm}, std::pair{b.comm, a.comm}}) {
    auto until = std::chrono::steady_clock::now() + 2 * t.pipeIdle;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_TRUE(from->Send("still here"));
      auto got = ReadData(to);
      ASSERT_TRUE(got) << got.error().text();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Silence: the relay closes both sides.
  EXPECT_FALSE(ReadData(a.comm));
  EXPECT_FALSE(ReadData(b.comm));
}

TEST(Relay, BusyPortFailsAtOnce) {
  auto busy = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  std::string port = std::to_string((*busy)->Port());
  auto ctx = Context::WithCancel(Context::Background());
  auto r = RunCtx(ctx, "debug", "127.0.0.1", port, "pass");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("error listening on 127.0.0.1:" + port + ": ")) << r.error().text();
}

TEST(Relay, ContextEndedBeforeStartIsANormalStop) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  EXPECT_TRUE(RunCtx(ctx, "debug", "127.0.0.1", "0", "pass"));
}

TEST(Relay, InvalidLogLevelIsRefusedBeforeListening) {
  bool listened = false;
  auto r = RunWithOptionsAsync("127.0.0.1", "0", "pass",
                               {WithLogLevel("verbose"), WithListening([&](const std::string&) { listened = true; })});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not apply optional configurations: invalid log level specified: verbose");
  EXPECT_FALSE(listened);
}

TEST(Relay, IgnoreDropsOnlyNormalStops) {
  struct Case {
    std::string text;
    bool dropped;
  } cases[] = {
      {"context canceled", true},
      {"context deadline exceeded", true},
      {"problem accepting connection: accept tcp 127.0.0.1:9009: use of closed network connection", true},
      {"error listening on 127.0.0.1:9009: address already in use", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Ignore(Fail(tc.text)).has_value(), tc.dropped) << tc.text;
  }
  EXPECT_TRUE(Ignore(Ok()));
}

TEST(Relay, HandshakeKeyMustMatch) {
  struct Case {
    std::string relayKey, clientKey;
    bool joins;
  } cases[] = {
      {"", "xyz", false},     // the built-in key against another one
      {"xyz", "xyz", true},   // a deployment's own key on both sides
      {"xyz", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.relayKey + "/" + tc.clientKey);
    LogCapture logs;
    TestRelay relay("pass", "", FastTimings(), "127.0.0.1", {WithHandshakeKey(tc.relayKey)});
    SetRelayHandshakeKey(tc.clientKey);
    auto a = ConnectToTCPServer(relay.Address(), "pass", "k");
    SetRelayHandshakeKey("");
    ASSERT_TRUE(a.comm);
    if (tc.joins) {
      EXPECT_TRUE(a.error) << a.error.error().text();
      continue;
    }
    ASSERT_FALSE(a.error);
    // The relay cannot read the password and hangs up.
    EXPECT_TRUE(a.error.error().is("EOF")) << a.error.error().text();
    EXPECT_TRUE(logs.WaitFor("relay-" + a.comm->Connection()->LocalAddr() + ": message authentication failed"));
  }
}

// Bad input closes only the connection it came on: a piped room keeps carrying data meanwhile.
TEST(Relay, BadInputClosesOnlyItsConnection) {
  LogCapture logs;
  TestRelay relay("pass");
  auto a = ConnectToTCPServer(relay.Address(), "pass", "live");
  auto b = ConnectToTCPServer(relay.Address(), "pass", "live");
  ASSERT_TRUE(a.error && b.error);
  ExpectPiped(a.comm, b.comm);

  std::atomic<bool> stop{false};
  std::atomic<int> carried{0};
  std::jthread traffic([&] {
    while (!stop) {
      if (!a.comm->Send("tick")) return;
      auto got = ReadData(b.comm);
      if (!got || Text(*got) != "tick") return;
      ++carried;
    }
  });

  auto pakeHello = [] {
    auto p = pake::Init(pake::RelayHandshakeKeyBytes(), 0, pake::kRelayCurve);
    auto b = p->Bytes();
    return std::string(b.begin(), b.end());
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool readReply;  // read the relay's key-exchange answer before leaving
    std::string logged;
  } cases[] = {
      {"garbage", {'h', 'e', 'l', 'l', 'o', ' ', 'r', 'e', 'l', 'a', 'y'}, false, "initial bytes are not magic: 68656c6c"},
      {"wrong magic", Frame("ZORV", 4, "ping"), false, "initial bytes are not magic: 5a4f5256"},
      {"oversized length", Frame("zorv", 67108865, ""), false, "message too large: 67108865 > 65536"},
      {"longer than a stranger may send", Frame("zorv", 65537, ""), false, "message too large: 65537 > 65536"},
      {"off the curve", Frame(R"({"Role":0,"Xᵤ":1,"Xᵥ":2,"Yᵤ":null,"Yᵥ":null})"), false, "X values not on curve"},
      {"own role", Frame(R"({"Role":1,"Xᵤ":1,"Xᵥ":2})"), false, "can't have its own role"},
      {"cut-short json", Frame("{\"Role\":"), false, "unexpected end of JSON input"},
      {"cut inside a frame", Frame("zorv", 100, "0123456789"), false, "unexpected EOF"},
      {"cut after the key exchange", Frame(pakeHello()), true, "EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int carriedBefore = carried;
    auto c = net::Dial(relay.Address(), std::chrono::seconds(5));
    ASSERT_TRUE(c);
    auto conn = comm::New(*c);
    ASSERT_TRUE((*c)->WriteAll(std::span<const uint8_t>(tc.bytes)));
    if (tc.readReply) {
      ASSERT_TRUE(conn->Read());
    }
    (void)(*c)->Close();
    EXPECT_TRUE(logs.WaitFor("relay-" + (*c)->LocalAddr() + ": " + tc.logged + "\n"));
    // The live room kept moving meanwhile.
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (carried == carriedBefore && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_GT(carried, carriedBefore);
  }
  stop = true;
  traffic.join();
  ExpectPiped(a.comm, b.comm);
}

// With every descriptor in use the relay cannot accept; it must keep serving once some are free.
TEST(Relay, SurvivesRunningOutOfDescriptors) {
#ifdef ZORV_UNDER_ASAN
  // The sanitizers' runtime opens descriptors of its own to check memory; with none left it
  // reports objects as broken and the test process stops.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  LogCapture logs;
  TestRelay relay("pass");
  auto hp = net::SplitHostPort(relay.Address());
  ASSERT_TRUE(hp);
  auto port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  // The client is another process, so only the relay's side meets the limit.
  pid_t child = fork();
  if (child == 0) {
    // Only the parent's ends stay open elsewhere, so a parent that dies ends the child's reads.
    close(toChild[1]);
    close(fromChild[0]);
    char c;
    (void)!read(toChild[0], &c, 1);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    c = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 'y' : 'n';
    (void)!write(fromChild[1], &c, 1);
    (void)!read(toChild[0], &c, 1);
    _exit(0);
  }
  close(toChild[0]);
  close(fromChild[1]);
  // The relay's start-up self-check dials out; it must be over before descriptors run out.
  ASSERT_TRUE(PingServer(relay.Address()));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // Only the standard descriptors fit under this limit, so the relay's accept fails however the
  // other threads of this process happen to open and close descriptors meanwhile.
  tight.rlim_cur = 3;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  (void)!write(toChild[1], "g", 1);
  char connected = 0;
  EXPECT_EQ(read(fromChild[0], &connected, 1), 1);
  EXPECT_EQ(connected, 'y');
  EXPECT_TRUE(logs.WaitFor("too many open files; retrying"));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(PingServer(relay.Address()));
  (void)!write(toChild[1], "x", 1);
  waitpid(child, nullptr, 0);
  for (int fd : {toChild[1], fromChild[0]}) close(fd);
}

}  // namespace
}  // namespace zorv::tcp
