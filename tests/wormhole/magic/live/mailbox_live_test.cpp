// The mailbox client against Debian's mailbox server, whose URL test_magic_mailbox.py passes in
// ZORV_MAILBOX_URL after starting it in a private network namespace.
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "magic/rendezvous.hpp"
#include "magic/wormhole.hpp"

namespace zorv::wormhole::magic::rendezvous {
namespace {

std::string url() {
  const char* u = std::getenv("ZORV_MAILBOX_URL");
  return u ? u : "";
}

Ctx bounded() { return Context::WithTimeout(Context::Background(), std::chrono::seconds(60)); }

Result<> add(const Ctx& ctx, Client& c, const std::string& phase, const std::string& body) {
  auto cmd = Client::NewCommand("add");
  cmd["phase"] = phase;
  cmd["body"] = body;
  TRY(c.sendAndWait(ctx, std::move(cmd)));
  return Ok();
}

class MailboxLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (url().empty()) GTEST_SKIP() << "ZORV_MAILBOX_URL not set";
  }
};

TEST_F(MailboxLive, CreateAttachExchangeReleaseClose) {
  Ctx ctx = bounded();
  Client a(url(), RandHex(5), "zorv.test/mailbox"), b(url(), RandHex(5), "zorv.test/mailbox");
  ASSERT_TRUE(a.Connect(ctx));
  ASSERT_TRUE(b.Connect(ctx));
  auto nameplate = a.CreateMailbox(ctx);
  ASSERT_TRUE(nameplate) << nameplate.error().text();
  ASSERT_TRUE(b.AttachMailbox(ctx, *nameplate));

  // A third side is refused by the server at once, not left waiting.
  Client c(url(), RandHex(5), "zorv.test/mailbox");
  ASSERT_TRUE(c.Connect(ctx));
  auto crowded = c.AttachMailbox(ctx, *nameplate);
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().text(), "server error: crowded");
  EXPECT_EQ(c.State(), ClientState::Error);

  auto ea = a.MsgChan(ctx);
  auto eb = b.MsgChan(ctx);
  ASSERT_TRUE(add(ctx, a, "pake", "from-a"));
  auto got = eb->Receive(ctx);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Phase, "pake");
  EXPECT_EQ((*got)->Body, "from-a");
  EXPECT_EQ((*got)->Side, a.SideID());
  ASSERT_TRUE(add(ctx, b, "pake", "from-b"));
  ASSERT_TRUE(add(ctx, a, "0", "second-from-a"));
  // a's first delivered event is b's message: its own echo was skipped.
  got = ea->Receive(ctx);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Body, "from-b");
  got = eb->Receive(ctx);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Body, "second-from-a");

  // Both sides release the nameplate after their first foreign message; the nameplate is
  // cleared once the server has answered the release.
  Ctx waitCtx = Context::WithTimeout(ctx, std::chrono::seconds(30));
  while (!waitCtx->Done() && !(a.Nameplate().empty() && b.Nameplate().empty())) {
    waitCtx->WaitFor(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(a.Nameplate(), "");
  EXPECT_EQ(b.Nameplate(), "");

  EXPECT_TRUE(a.Close(""));
  EXPECT_TRUE(b.Close("happy"));
  auto again = a.Close("happy");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Close called on non-open rendezvous connection");
}

TEST_F(MailboxLive, StateRulesAndConcurrentCommands) {
  Ctx ctx = bounded();
  Client never(url(), RandHex(5), "zorv.test/mailbox");
  auto closed = never.Close("");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Close called on non-open rendezvous connection");

  Client a(url(), RandHex(5), "zorv.test/mailbox");
  ASSERT_TRUE(a.Connect(ctx));
  auto second = a.Connect(ctx);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "current client state Open != pending, cannot connect");
  ASSERT_TRUE(a.CreateMailbox(ctx));

  // Commands from several threads each read their own ack.
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      if (add(ctx, a, std::to_string(i), "x")) ok++;
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_TRUE(a.Close("happy"));

  Client bad("ws://127.0.0.1:1/v1", RandHex(5), "zorv.test/mailbox");
  auto dial = bad.Connect(ctx);
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().contains("dial ws://127.0.0.1:1/v1: ")) << dial.error().text();
  auto again = bad.Connect(ctx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "current client state Error != pending, cannot connect");
}

TEST_F(MailboxLive, CancellingTheContextEndsAWait) {
  Ctx ctx = bounded();
  Client a(url(), RandHex(5), "zorv.test/mailbox");
  ASSERT_TRUE(a.Connect(ctx));
  ASSERT_TRUE(a.CreateMailbox(ctx));
  auto events = a.MsgChan(ctx);
  Ctx short_ = Context::WithCancel(ctx);
  std::jthread canceller([&] { short_->Cancel(); });
  auto got = events->Receive(short_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "context canceled");
  auto cl = a.Close("errory");
  EXPECT_TRUE(cl) << cl.error().text();
}

// Two fresh sides can meet on the nameplate: no third side still holds it.
void expectFree(const std::string& nameplate, const std::string& why) {
  Ctx ctx = bounded();
  Client b(url(), RandHex(5), "zorv.test/mailbox"), c(url(), RandHex(5), "zorv.test/mailbox");
  ASSERT_TRUE(b.Connect(ctx));
  ASSERT_TRUE(c.Connect(ctx));
  auto rb = b.AttachMailbox(ctx, nameplate);
  EXPECT_TRUE(rb) << why << ": " << rb.error().text();
  auto rc = c.AttachMailbox(ctx, nameplate);
  EXPECT_TRUE(rc) << why << ": " << rc.error().text();
  EXPECT_TRUE(b.Close("happy"));
  EXPECT_TRUE(c.Close("happy"));
}

// A set-up whose context ends at any step still frees its nameplate on the server: the release and
// close go out over a connection that outlives the cancel, past replies the cancel left unread.
TEST_F(MailboxLive, CancelledSideStillReleasesItsNameplate) {
  struct Case {
    const char* name;
    const char* nameplate;
    // Runs on a connected client with a context it may cancel; then the client is closed or dropped.
    std::function<void(Client&, const Ctx&)> step;
    bool drop;
  };
  auto cancelNow = [](const Ctx& ctx) { ctx->Cancel(); };
  const Case cases[] = {
      {"waiting for the peer", "71",
       [&](Client& a, const Ctx& ctx) {
         ASSERT_TRUE(a.AttachMailbox(ctx, "71"));
         auto events = a.MsgChan(ctx);
         std::jthread canceller([&] { cancelNow(ctx); });
         auto got = events->Receive(ctx);
         EXPECT_FALSE(got && *got);  // the cancel's error, or the channel closed by it
       },
       false},
      {"a command in flight", "72",
       [&](Client& a, const Ctx& ctx) {
         ASSERT_TRUE(a.AttachMailbox(ctx, "72"));
         (void)a.MsgChan(ctx);
         cancelNow(ctx);
         // Its ack comes after the wait was given up.
         (void)add(ctx, a, "pake", "late");
       },
       false},
      {"the claim itself", "73",
       [&](Client& a, const Ctx& ctx) {
         cancelNow(ctx);
         EXPECT_FALSE(a.AttachMailbox(ctx, "73"));
       },
       false},
      {"dropped without Close", "74",
       [&](Client& a, const Ctx& ctx) {
         ASSERT_TRUE(a.AttachMailbox(ctx, "74"));
         cancelNow(ctx);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Ctx ctx = Context::WithCancel(bounded());
      auto a = std::make_unique<Client>(url(), RandHex(5), "zorv.test/mailbox");
      ASSERT_TRUE(a->Connect(ctx));
      c.step(*a, ctx);
      if (!c.drop) {
        auto closed = a->Close("errory");
        EXPECT_TRUE(closed) << closed.error().text();
      }
    }
    expectFree(c.nameplate, c.name);
  }
}

}  // namespace
}  // namespace zorv::wormhole::magic::rendezvous
