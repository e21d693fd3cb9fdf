// The pieces of the client protocol and the tunnel set-up that need no server: records, keys,
// codes, roles, relay choice, the relay settings and the code words.
#include <set>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "magic/relay_settings.hpp"
#include "magic/tunnel_setup.hpp"
#include "magic/wordlist.hpp"
#include "magic/wormhole.hpp"
#include "tunnel/pgp_words.hpp"

namespace zorv::wormhole::magic {
namespace {

using nlohmann::json;

// Compares the exact dumped text, so member order and number formatting count as well as the
// values. The reading half then accepts looser input than the writer produces.
TEST(Messages, WrittenMembersAndLenientReading) {
  GenericMessage g;
  g.Offer = OfferMsg{"relay.example:4001/creator"};
  EXPECT_EQ(ToJson(g).dump(), R"({"offer":{"message":"relay.example:4001/creator"}})");
  GenericMessage v;
  v.AppVersions = true;
  EXPECT_EQ(ToJson(v).dump(), R"({"app_versions":{}})");
  // A joiner that has no hints still writes both members, with hints-v1 as an empty array rather
  // than leaving it out.
  TransitMsg joiner{{"direct-tcp-v1", "relay-v1"}, {}};
  EXPECT_EQ(ToJson(joiner).dump(), R"({"abilities-v1":[{"type":"direct-tcp-v1"},{"type":"relay-v1"}],"hints-v1":[]})");
  // The outer relay hint carries an inner list while the inner hint carries none. The expected
  // text shows that an empty host and port 0 are still written, that an absent inner list is
  // omitted, and that priorities 0 and 2 come out as 0.0 and 2.0.
  TransitMsg relay{{}, {{"", 0, 0, "relay-v1", std::vector<TransitHintsV1Hint>{{"10.0.0.1", 4001, 2, "direct-tcp-v1"}}}}};
  EXPECT_EQ(ToJson(relay)["hints-v1"][0].dump(),
            R"({"hostname":"","port":0,"priority":0.0,"type":"relay-v1","hints":[{"hostname":"10.0.0.1","port":4001,"priority":2.0,"type":"direct-tcp-v1"}]})");

  // What Debian's client sends: float priorities, relay hints without host, extra members.
  auto peer = GenericMessageFromJson(json::parse(R"({"transit":{"abilities-v1":[{"type":"direct-tcp-v1"}],
      "hints-v1":[{"type":"direct-tcp-v1","hostname":"10.1.2.3","port":5000,"priority":0.0},
                  {"type":"relay-v1","hints":[{"type":"direct-tcp-v1","hostname":"relay","port":4001,"priority":0.0}]}]},
      "answer":{"file_ack":"ok"},"offer":{"file":{"filename":"x"}}})"));
  ASSERT_TRUE(peer) << peer.error().text();
  // Transit is asserted before the expectations below dereference it, so a failed parse stops the
  // test here.
  ASSERT_TRUE(peer->Transit);
  EXPECT_EQ(peer->Transit->Hints.size(), 2u);
  EXPECT_EQ(peer->Transit->Hints[1].Hints->at(0).Hostname, "relay");
  // An offer of another kind, here a file, parses as an offer whose Message is unset; it is not an
  // error.
  EXPECT_TRUE(peer->Offer && !peer->Offer->Message);

  // Leniency covers extra and absent members but not wrong types: an offer that is a string, a
  // port that is text, an error that is a number and a top-level array are refused. Port 70000 is
  // a number but lies above the 16-bit limit of 65535.
  for (const char* bad : {R"({"offer":"x"})", R"({"transit":{"hints-v1":[{"port":"80"}]}})",
                          R"({"transit":{"hints-v1":[{"port":70000}]}})", R"({"error":5})", R"([1])"}) {
    EXPECT_FALSE(GenericMessageFromJson(json::parse(bad))) << bad;
  }
}

TEST(Protocol, PhaseKeysDependOnSideAndPhase) {
  Bytes key(32, 7);
  // Three keys from one master key, changing one input at a time: a0 against b0 varies the side,
  // a0 against a1 varies the phase.
  Bytes a0 = derivePhaseKey(key, "aaaa", "0"), b0 = derivePhaseKey(key, "bbbb", "0"), a1 = derivePhaseKey(key, "aaaa", "1");
  EXPECT_NE(a0, b0);
  EXPECT_NE(a0, a1);
  EXPECT_EQ(a0.size(), 32u);

  // The sealed body is hex text, so the cases below can cut and edit it as a string. Opening it
  // needs the same side and phase that sealed it, since both go into the key.
  std::string body = sealPhase(AsBytes(R"({"offer":{"message":"hi"}})"), key, "aaaa", "0");
  auto opened = openAndUnmarshal(key, "aaaa", "0", body);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ((*opened)["offer"]["message"], "hi");

  // Each row must end in the same error text, whether the key is wrong or the body is damaged. 46
  // hex digits decode to 23 bytes, one short of the 24-byte nonce. The last row swaps the final
  // hex digit for a different one, so the body stays valid hex of the same length and fails at
  // decryption.
  struct Case {
    const char* name;
    std::string side, phase, body;
  } cases[] = {
      {"other side's key", "bbbb", "0", body},
      {"other phase", "aaaa", "1", body},
      {"23 bytes", "aaaa", "0", std::string(46, 'a')},
      {"empty", "aaaa", "0", ""},
      {"flipped bit", "aaaa", "0", body.substr(0, body.size() - 1) + (body.back() == '0' ? "1" : "0")},
  };
  for (const auto& c : cases) {
    auto r = openAndUnmarshal(key, c.side, c.phase, c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "decrypt message failed") << c.name;
  }
  // Text that is not hex must fail too; the error wording is left unchecked for this case.
  EXPECT_FALSE(openAndUnmarshal(key, "aaaa", "0", "zz"));
  // The transit key depends on the application id, so two applications with the same master key
  // get different ones.
  EXPECT_NE(deriveTransitKey(key, "app1"), deriveTransitKey(key, "app2"));
}

// Checks the double encoding: the value is hex inside JSON, and the whole JSON text is hex-encoded
// again. Unmarshalling undoes the outer layer alone, so the value comes back as the hex string
// 53ab.
TEST(Protocol, PakeBodyIsHexOfJsonOfHex) {
  auto body = jsonHexMarshal(nlohmann::ordered_json{{"pake_v1", "53ab"}});
  EXPECT_EQ(body, ToHex(AsBytes(R"({"pake_v1":"53ab"})")));
  auto back = jsonHexUnmarshal(body);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["pake_v1"], "53ab");
}

TEST(Codes, NameplateFromCode) {
  // The nameplate is kept as text: leading zeros and a single plus sign survive. The number must
  // still fit a signed 64-bit integer, so 9223372036854775807 passes and the next value is
  // refused. In "-5-x" the text before the first dash is empty, which counts as non-numeric.
  struct Case {
    const char* code;
    const char* nameplate;  // nullptr: "non-numeric nameplate"
  } cases[] = {
      {"12-purple-sausages", "12"}, {"007-word", "007"}, {"42", "42"}, {"+5-x", "+5"},
      {"9223372036854775807-x", "9223372036854775807"}, {"9223372036854775808-x", nullptr},
      {"purple-12", nullptr}, {"", nullptr}, {"-5-x", nullptr}, {"+-5", nullptr}, {"1a-x", nullptr},
  };
  for (const auto& c : cases) {
    auto r = nameplateFromCode(c.code);
    if (c.nameplate) {
      ASSERT_TRUE(r) << c.code;
      EXPECT_EQ(*r, c.nameplate);
    } else {
      ASSERT_FALSE(r) << c.code;
      EXPECT_EQ(r.error().text(), "non-numeric nameplate");
    }
  }
}

TEST(Codes, TypedCodesAreNormalizedBeforeAnythingIsDerived) {
  // Outer white space goes, and runs of spaces and dashes between words become one dash. Letter
  // case is lowered in the rows without a leading number, yet "4 Purple  sausages" keeps its
  // capital P. White space alone gives an empty code.
  struct Case {
    const char* typed;
    const char* want;
  } cases[] = {
      {" purple-sausages", "purple-sausages"}, {"Purple Sausages", "purple-sausages"},
      {"purple -- sausages\n", "purple-sausages"}, {"4 Purple  sausages", "4-Purple-sausages"},
      {"\t12-acme-aggregate ", "12-acme-aggregate"}, {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeCode(c.typed), c.want) << c.typed;
}

TEST(Codes, DerivedNameplatesHaveOneMoreDigitEach) {
  // Entry i has i + 1 digits, so five entries have lengths 1 to 5. A leading zero is ruled out,
  // which keeps the digit count and the size of the number in step.
  auto a = deterministicNameplates("purple-sausages", 5);
  ASSERT_EQ(a.size(), 5u);
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(a[i].size(), i + 1) << a[i];
    EXPECT_NE(a[i][0], '0');
  }
  // The same words must give the same list on each call, because two sides that share nothing but
  // the words have to arrive at equal nameplates. Dropping one letter changes the list.
  EXPECT_EQ(a, deterministicNameplates("purple-sausages", 5));
  EXPECT_NE(a, deterministicNameplates("purple-sausage", 5));
}

TEST(Codes, ChosenWordsAlternateOddAndEven) {
  // ChooseWords has no fixed result to compare with, so the full odd and even lists are collected
  // first and membership is tested over 20 draws.
  std::set<std::string_view> odd, even;
  for (int i = 0; i < 256; i++) {
    odd.insert(tunnel::PgpOddWord(static_cast<uint8_t>(i)));
    even.insert(tunnel::PgpEvenWord(static_cast<uint8_t>(i)));
  }
  for (int n = 0; n < 20; n++) {
    std::string w = ChooseWords(3);
    // Searching from both ends finds the two dashes of a three-word code. With one dash, or none,
    // both searches give the same position and the assertion stops the test before the substrings
    // are cut.
    auto first = w.find('-'), second = w.rfind('-');
    ASSERT_NE(first, second) << w;
    EXPECT_TRUE(odd.count(w.substr(0, first))) << w;
    EXPECT_TRUE(even.count(w.substr(first + 1, second - first - 1))) << w;
    EXPECT_TRUE(odd.count(w.substr(second + 1))) << w;
  }
  EXPECT_EQ(ChooseWords(0), "");
}

TEST(Roles, MessagesAndRelayChoice) {
  // An empty relay and the default relay both yield the bare role, so a relay is sent only when it
  // differs from the default.
  EXPECT_EQ(makeRoleMsg("creator", ""), "creator");
  EXPECT_EQ(makeRoleMsg("creator", kDefaultTransitRelay), "creator");
  EXPECT_EQ(makeRoleMsg("joiner", "relay.lan:4001"), "relay.lan:4001/joiner");
  // The split is at the last slash, so a relay that contains a slash or an IPv6 address stays
  // whole. Without a slash the text is the role and the relay is empty.
  auto r = parseRoleMsg("[::1]:4001/x/creator");
  EXPECT_EQ(r.role, "creator");
  EXPECT_EQ(r.relay, "[::1]:4001/x");
  r = parseRoleMsg("joiner");
  EXPECT_EQ(r.role, "joiner");
  EXPECT_EQ(r.relay, "");

  std::string def(kDefaultTransitRelay);
  // When both sides name a relay of their own, the creator's wins: the creator keeps "a:1" and the
  // joiner takes the peer's "b:2", so both reach one answer. An empty or default value counts as
  // no preference and yields to the other side's relay; if neither has one, the default is used.
  struct Case {
    std::string own, peer, role, want;
  } cases[] = {
      {"a:1", "b:2", "creator", "a:1"}, {"a:1", "b:2", "joiner", "b:2"}, {"a:1", "a:1", "joiner", "a:1"},
      {"a:1", def, "joiner", "a:1"},    {def, "b:2", "creator", "b:2"},  {"", "", "joiner", def},
      {def, "", "creator", def},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiateRelay(c.own, c.peer, c.role), c.want) << c.own << " " << c.peer;
}

TEST(Setup, InvalidRelayAndMissingCodeFailBeforeAnyConnection) {
  Ctx ctx = Context::Background();
  Client c;
  // The mailbox URL points at a loopback port where no server is expected. The precise error texts
  // below therefore show that validation came before any dialling.
  c.RendezvousURL = "ws://127.0.0.1:1/v1";
  c.TransitRelayAddress = "no-port-secret";
  auto p = c.PrepareTunnel(ctx, "1-a-b");
  ASSERT_FALSE(p);
  // The rejected address appears masked, with just its first and last character, so an error
  // message does not reveal it.
  EXPECT_EQ(p.error().text(), "invalid TransitRelayAddress: n***t");
  // Cleared so that the relay address cannot be the cause of the next failure.
  c.TransitRelayAddress = "";
  auto j = c.JoinTunnel(ctx, "");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().text(), "join tunnel: code is required");
}

// One rule on both sides: ws/wss is Magic Wormhole, http/https WebWormhole, and a value without a
// scheme that contains "/v" Magic Wormhole.
TEST(RelaySettings, ModeRule) {
  struct Case {
    const char* value;
    TunnelMode mode;
  } cases[] = {
      {"ws:", TunnelMode::MagicWormhole},
      {"wss:", TunnelMode::MagicWormhole},
      {"wss://mailbox.example/v1", TunnelMode::MagicWormhole},
      {"WS://host:4000", TunnelMode::MagicWormhole},
      {"host:4000/v1", TunnelMode::MagicWormhole},
      {"https://signal.example", TunnelMode::WebWormhole},
      {"https:", TunnelMode::WebWormhole},
      {"http://signal.example/v1", TunnelMode::WebWormhole},
      {"https://host/v1", TunnelMode::WebWormhole},
      {"relay.example:9009", TunnelMode::None},
      {"", TunnelMode::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnelMode(c.value), c.mode) << c.value;
    // The yes-or-no helper is held to the same table, so it must agree with the mode for each
    // value.
    EXPECT_EQ(isWormholeRelay(c.value), c.mode == TunnelMode::MagicWormhole) << c.value;
  }
}

// The helpers' results with the debug lines they leave ("" for none).
TEST(RelaySettings, MailboxTransitAndMask) {
  std::string logged;
  log::SetLevel("debug");
  // The sink is process-wide and holds a reference to a local string, so it has to be removed
  // before this test returns.
  log::SetOutput([&](std::string_view line) { logged += line; });
  // Returns what was logged since the previous call and empties the buffer, so each check sees the
  // lines of its own call alone.
  auto lastLog = [&] {
    std::string l = logged;
    logged.clear();
    return l;
  };
  struct Case {
    const char* value;
    const char* url;
    const char* line;
  } cases[] = {
      {"ws:", "", ""},
      {"ws:/", "", ""},
      {"ws://", "", ""},
      {"ws://host:4000", "", "wormhole mailbox= default"},
      {"ws://host:4000/v1", "ws://host:4000/v1", "wormhole mailbox=ws://host:4000/v1"},
      {"wss://host/v1", "wss://host/v1", "wormhole mailbox=wss://host/v1"},
      {"host:4000/v1", "ws://host:4000/v1", "wormhole mailbox=host:4000/v1"},
      {"https://host/v1", "", "wormhole mailbox= default"},
      {"ws:host:4000/v1", "ws://host:4000/v1", "wormhole mailbox=ws:host:4000/v1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveMailboxURL(c.value), c.url) << c.value;
    std::string l = lastLog();
    // Searching for an empty string succeeds in any text, so rows that expect silence need the
    // equality check in the other branch.
    if (*c.line) {
      EXPECT_NE(l.find(c.line), std::string::npos) << c.value << ": " << l;
    } else {
      EXPECT_EQ(l, "") << c.value;
    }
  }

  EXPECT_EQ(resolveTransit(""), "");
  EXPECT_NE(lastLog().find("wormhole transit= default"), std::string::npos);
  EXPECT_EQ(resolveTransit("mirt907"), "");
  EXPECT_NE(lastLog().find("wormhole transit= default"), std::string::npos);
  EXPECT_EQ(resolveTransit("relay.lan:4001"), "relay.lan:4001");
  // Stored once because lastLog empties the buffer, and two checks need the same line.
  std::string l = lastLog();
  EXPECT_NE(l.find("wormhole transit=r***1"), std::string::npos) << l;
  EXPECT_EQ(l.find("relay.lan"), std::string::npos) << "the relay is never logged in the clear: " << l;
  log::SetOutput(nullptr);
  log::SetLevel("info");

  // Up to two characters become stars alone, since showing the first and last would show the whole
  // value. From three characters on, the two ends remain.
  EXPECT_EQ(maskSecret(""), "***");
  EXPECT_EQ(maskSecret("ab"), "***");
  EXPECT_EQ(maskSecret("abc"), "a***c");
  EXPECT_EQ(maskSecret("relay.lan:4001"), "r***1");
}

}  // namespace
}  // namespace zorv::wormhole::magic
