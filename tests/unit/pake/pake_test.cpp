/*
 * Drives the two-party password exchange in memory and checks its constants, its JSON messages,
 * the keys it yields and its errors. The order of calls matters: role 0 gives its message through
 * Bytes, role 1 takes it with Update and only then has an answer in Bytes, and once role 0 has
 * taken that answer both can give a SessionKey. The text helpers read and replace values in the
 * raw JSON, so the tests see numbers exactly as sent and can damage a genuine message in one
 * place. Secrets are fresh for each party, so exact values are pinned for the fixed points but not
 * for X, Y or keys.
 */
#include "pake/pake.hpp"

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ec.h>
#include <sodium.h>

#include "pake/bignum.hpp"
#include "pake/constants.hpp"
#include "pake/group.hpp"

namespace zorv::pake {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Macros, not constants, because adjacent string literals are joined at compile time: "X" U_
// becomes one key, an X followed by a subscript letter of three UTF-8 bytes.
#define U_ "\u1D64"
#define V_ "\u1D65"
// The order is part of the check, and so are the positions: indexes 0 to 8 run from Role to the
// second Y coordinate, and P at index 9 starts the part that must be null on the wire.
const std::vector<std::string> kKeys = {
    "Role", "U" U_, "U" V_, "V" U_, "V" V_, "X" U_, "X" V_, "Y" U_, "Y" V_, "P", "Pw", "Vpw" U_, "Vpw" V_,
    "Upw" U_, "Upw" V_, "A\u03B1", "A\u03B1" U_, "A\u03B1" V_, "Z" U_, "Z" V_, "K"};

// The raw text of a top-level value, as written.
std::string rawValue(const std::string& json, const std::string& key) {
  // The pattern needs the colon directly after the closing quote. Skipping key.size() + 3 passes
  // the key's bytes, its two quotes and the colon, so for "K":null} the result is null. The value
  // ends at the first comma or closing brace, which suits bare scalars but not nested values.
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "<missing>";
  at += key.size() + 3;
  return json.substr(at, json.find_first_of(",}", at) - at);
}

// The key must be present in the message. The value goes in verbatim, so a JSON string has to
// bring its own quotes.
std::vector<uint8_t> withValue(const std::vector<uint8_t>& msg, const std::string& key, const std::string& value) {
  std::string json = text(msg);
  auto at = json.find("\"" + key + "\":") + key.size() + 3;
  json.replace(at, json.find_first_of(",}", at) - at, value);
  return bytes(json);
}

// Signs, exponents, quotes and the words null and <missing> all fail here, as does an empty text.
bool isDecimal(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Works on big numbers because coordinates do not fit a built-in integer; "99" becomes "100".
std::string plusOne(const std::string& decimal) {
  BigNum n = std::move(*BNFromDecimal(decimal));
  BN_add_word(n.get(), 1);
  return BNToDecimal(n.get());
}

struct Exchange {
  Pake a, b;
  std::vector<uint8_t> msgA, msgB;
};

// Uses EXPECT rather than ASSERT, since ASSERT can only leave a function that returns void. A
// refused message is therefore reported and the exchange still returned.
Exchange run(std::string_view curve, std::string_view pwA, std::string_view pwB) {
  Pake a = Init(bytes(pwA), 0, curve).value();
  Pake b = Init(bytes(pwB), 1, curve).value();
  auto msgA = a.Bytes();
  EXPECT_TRUE(b.Update(msgA)) << curve;
  // Must come after b's Update: before it, role 1 has no Y to send.
  auto msgB = b.Bytes();
  EXPECT_TRUE(a.Update(msgB)) << curve;
  return {std::move(a), std::move(b), std::move(msgA), std::move(msgB)};
}

TEST(PakeConstants, KnownValues) {
  EXPECT_EQ(std::vector<std::string_view>(kCurveNames.begin(), kCurveNames.end()),
            (std::vector<std::string_view>{"p521", "p256", "p384", "siec", "ed25519"}));
  EXPECT_EQ(kDefaultCurve, "p256");
  EXPECT_EQ(kRelayCurve, "siec");
  EXPECT_EQ(kRelayHandshakeKey, "zrv");
  EXPECT_EQ(text({RelayHandshakeKeyBytes().begin(), RelayHandshakeKeyBytes().end()}), "zrv");
  // A Weierstrass seed carries the point's label, the curve and a counter, while the Edwards seed
  // has no counter. The fixed points depend on these exact texts, so a changed character would
  // move the points.
  EXPECT_EQ(WeierstrassSeed("U", "p256", 0), "zorv pake U p256 0");
  EXPECT_EQ(WeierstrassSeed("V", "siec", 12), "zorv pake V siec 12");
  EXPECT_EQ(EdwardsSeed("V"), "zorv pake V ed25519");
  // ed25519 is a supported curve but has no entry in the Weierstrass table, so callers must expect
  // null for it.
  EXPECT_EQ(FindWeierstrassParams("ed25519"), nullptr);
}

TEST(PakeConstants, Siec255IsAPrimeOrderCurve) {
  const WeierstrassParams* s = FindWeierstrassParams("siec");
  ASSERT_NE(s, nullptr);
  BNCtx ctx(BN_CTX_new());
  auto p = BNFromDecimal(s->p), a = BNFromDecimal(s->a), b = BNFromDecimal(s->b);
  auto gx = BNFromDecimal(s->gx), gy = BNFromDecimal(s->gy), n = BNFromDecimal(s->n);
  EXPECT_EQ(BN_check_prime(p->get(), ctx.get(), nullptr), 1);
  EXPECT_EQ(BN_check_prime(n->get(), ctx.get(), nullptr), 1);
  EC_GROUP* g = EC_GROUP_new_curve_GFp(p->get(), a->get(), b->get(), ctx.get());
  EC_POINT* gen = EC_POINT_new(g);
  // Passed as the cofactor: one states that the whole curve has order n, so no point on it lies in
  // a smaller subgroup.
  BigNum one = BNFromUnsigned(1);
  ASSERT_EQ(EC_POINT_set_affine_coordinates(g, gen, gx->get(), gy->get(), ctx.get()), 1);
  ASSERT_EQ(EC_GROUP_set_generator(g, gen, n->get(), one.get()), 1);
  EXPECT_EQ(EC_GROUP_check(g, ctx.get()), 1);  // generator on the curve and of order n
  EC_POINT_free(gen);
  EC_GROUP_free(g);
}

// Pinned once derived; the Weierstrass ones were also cross-checked by an independent Python
// derivation (SHA-256 seed, square root, even y) when they were pinned.
TEST(PakeConstants, FixedPointsOfEveryCurve) {
  // The coordinates of U come first, then those of V, as decimal texts because they exceed 64
  // bits. For ed25519 the whole point sits in the first coordinate and the second is 0.
  struct Case {
    std::string_view curve, uu, uv, vu, vv;
  };
  const Case cases[] = {
      {"p521", "7915595469941699935001554562605308056500766560047604229959788476292248559309",
       "3615535423319142452662402299953574761941530529139316999709677058139810353577838956563076546631646563314379817349158522522410530578774180600831326703581288200",
       "21414895981939206937545534044295694033203027442343196318631269010180448010984",
       "950803981103597084672278593258419341381384617570577396872938941888718606897919906178808083300094723433752934128728862580770816535196393321562521894347281250"},
      {"p256", "109973934028614622158383988450424850873408401708872513514112932296727880532933",
       "4787521505460989570529711050030651885432952405902964377643513908816805222964",
       "22113131011026421697842696014836636674594292676209891243344864642433888497830",
       "35308431147050134997953512926168694096242020216286279397617254827847409424006"},
      {"p384", "67278476016850209582419292901058494982524976464454683991809415350142512936221",
       "18410324740150247006314936238265790643199402113425513761153028805048958406063848677807716651606945002671683130544988",
       "66683973594909759585610405505084038880527246809209070398071970519433610888672",
       "10801027178670613702606149686801199779838954342390228694019615098073969739265025692915159197937357141356420666137626"},
      {"siec", "10072543425895385636273931242884933559627053140321032541346284108206483959938",
       "3744601034173699597083355538088678457565770063008588553468751309707220845124",
       "25494324039375557629855160084922437364992419428214402834350063312337265960005",
       "11323235368815989319247672954337803935792680843188774494361022977201458190996"},
      {"ed25519", "97747703066459666180429250383840427262550712384753624843020449720823942778500", "0",
       "51301250792142424862622488111204908139031453527659458752510800247101043233863", "0"},
  };
  for (const auto& c : cases) {
    const Group* g = FindGroup(c.curve);
    ASSERT_NE(g, nullptr) << c.curve;
    EXPECT_EQ(BNToDecimal(g->U().u.get()), c.uu) << c.curve;
    EXPECT_EQ(BNToDecimal(g->U().v.get()), c.uv) << c.curve;
    EXPECT_EQ(BNToDecimal(g->V().u.get()), c.vu) << c.curve;
    EXPECT_EQ(BNToDecimal(g->V().v.get()), c.vv) << c.curve;
    EXPECT_TRUE(g->Valid(g->U()) && g->Valid(g->V())) << c.curve;
    // A curve equation has two roots for a given u, v and p - v. As p is odd, exactly one of them
    // is even when v is not zero, so this parity fixes which root was taken. The ed25519 encoding
    // has no such second coordinate.
    if (c.curve != "ed25519") {
      EXPECT_FALSE(BN_is_odd(g->U().v.get()) || BN_is_odd(g->V().v.get())) << c.curve;
    }
    // Both sides write them into every message.
    auto msg = text(Init(bytes("pw"), 0, c.curve).value().Bytes());
    EXPECT_EQ(rawValue(msg, "U" U_), c.uu);
    EXPECT_EQ(rawValue(msg, "V" V_), c.vv);
  }
}

TEST(Pake, AgreesOnlyWithTheSamePassword) {
  for (std::string_view curve : kCurveNames) {
    auto same = run(curve, "7-alpha-bravo", "7-alpha-bravo");
    auto ka = same.a.SessionKey().value(), kb = same.b.SessionKey().value();
    EXPECT_EQ(ka.size(), 32u);
    EXPECT_EQ(ka, kb) << curve;

    // A wrong password is not an error in Update: run still expects both messages to be accepted,
    // and the mismatch shows only when the two keys are compared.
    auto differ = run(curve, "7-alpha-bravo", "7-alpha-brav0");
    EXPECT_NE(differ.a.SessionKey().value(), differ.b.SessionKey().value()) << curve;
    EXPECT_NE(differ.a.SessionKey().value(), ka) << curve;  // fresh secrets each exchange

    auto relay = run(kRelayCurve, kRelayHandshakeKey, kRelayHandshakeKey);
    EXPECT_EQ(relay.a.SessionKey().value(), relay.b.SessionKey().value());
  }
}

TEST(Pake, MessagesHaveAllKeysInOrderWithBareDecimals) {
  for (std::string_view curve : kCurveNames) {
    auto ex = run(curve, "pw", "pw");
    for (const auto* msg : {&ex.msgA, &ex.msgB}) {
      const std::string raw = text(*msg);
      // The ordered variant keeps keys as they appear in the text; the plain json type would sort
      // them and hide a wrong order.
      auto parsed = nlohmann::ordered_json::parse(raw);
      std::vector<std::string> keys;
      for (const auto& [k, v] : parsed.items()) keys.push_back(k);
      EXPECT_EQ(keys, kKeys) << curve;
      // Checked on the raw text, since the parser would turn integers beyond 64 bits into doubles.
      // Y is left out because role 0 has none yet.
      for (const auto& k : {"U" U_, "U" V_, "V" U_, "V" V_, "X" U_, "X" V_}) {
        EXPECT_TRUE(isDecimal(rawValue(raw, k))) << curve << " " << k << " " << rawValue(raw, k);
      }
      // Everything from P on, including the password, the secret exponent and the key K, must
      // leave the party as null.
      for (size_t i = 9; i < kKeys.size(); ++i) EXPECT_EQ(rawValue(raw, kKeys[i]), "null") << kKeys[i];
    }
    const std::string a = text(ex.msgA), b = text(ex.msgB);
    EXPECT_EQ(rawValue(a, "Role"), "0");
    EXPECT_EQ(rawValue(b, "Role"), "1");
    EXPECT_EQ(rawValue(a, "Y" U_), "null");
    EXPECT_EQ(rawValue(a, "Y" V_), "null");
    // Role 1 repeats the X it received in its answer.
    EXPECT_EQ(rawValue(b, "X" U_), rawValue(a, "X" U_));
    EXPECT_EQ(rawValue(b, "X" V_), rawValue(a, "X" V_));
    EXPECT_TRUE(isDecimal(rawValue(b, "Y" U_))) << curve;
    if (curve == "ed25519") {
      EXPECT_EQ(rawValue(a, "X" V_), "0");
    }
    if (curve == "p521") {
      // A p521 coordinate can have up to 157 digits, whereas a double keeps about 17 of them.
      EXPECT_GT(rawValue(a, "X" V_).size(), 100u);  // beyond any double
    }
  }
  // Role 1 has no points before it has seen X.
  const std::string fresh = text(Init(bytes("pw"), 1, "p256").value().Bytes());
  EXPECT_EQ(rawValue(fresh, "X" U_), "null");
  EXPECT_EQ(rawValue(fresh, "Y" U_), "null");
}

TEST(Pake, InitErrors) {
  // Names must match exactly: an upper-case letter or a trailing blank is enough to be refused.
  for (std::string_view curve : {"", "P256", "p257", "ed448", "siec "}) {
    auto r = Init(bytes("pw"), 0, curve);
    ASSERT_FALSE(r) << curve;
    EXPECT_EQ(r.error().text(), "no such curve");
  }
  EXPECT_FALSE(Init(bytes("pw"), 2, "p256"));
  EXPECT_FALSE(Init(bytes("pw"), -1, "p256"));
  // Same password, role and curve, yet different messages, because each Init draws its own secret.
  EXPECT_NE(Init(bytes("pw"), 0, "p256").value().Bytes(), Init(bytes("pw"), 0, "p256").value().Bytes());
}

// An order-8 point: on the curve, outside the prime-order subgroup.
std::string edwardsOutsideSubgroup() {
  const Group* g = FindGroup("ed25519");
  uint8_t u[32], t[32], sum[32];
  // Padding to 32 bytes keeps leading zero bytes, which belong to the point's encoding.
  BN_bn2binpad(g->U().u.get(), u, 32);
  sodium_hex2bin(t, 32, "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", 64, nullptr, nullptr,
                 nullptr);
  // The addition accepts points outside the prime-order subgroup as long as they are on the curve.
  // U lies in the subgroup and t does not, so their sum does not either.
  EXPECT_EQ(crypto_core_ed25519_add(sum, u, t), 0);
  return BNToDecimal(BNFromBigEndian(sum).get());
}

TEST(Pake, UpdateErrors) {
  struct Case {
    std::string name;
    std::string curve;
    int role;                       // of the receiving party
    std::string xu, xv, yu, yv;     // replacements in the peer's genuine message; "" keeps it
    std::string want;
  };
  // The identity is encoded as byte 01 followed by 31 zero bytes. Messages carry the encoding read
  // as a big-endian number, hence 1 times 2^(8 * 31).
  const std::string identity = "452312848583266388373324160190187140051835877600158453279131187530910662656";  // 2^248
  // Most entries change one coordinate and keep the other genuine. For a given v at most three u
  // satisfy a Weierstrass equation, and for a given u at most two v, so adding 1 practically
  // always leaves the curve.
  const Case cases[] = {
      {"null X", "p256", 1, "null", "", "", "", "X values not on curve"},
      {"missing-like null Xv", "siec", 1, "", "null", "", "", "X values not on curve"},
      {"X off the curve", "p384", 1, "+1", "", "", "", "X values not on curve"},
      {"X coordinate negative", "p521", 1, "-1", "", "", "", "X values not on curve"},
      {"X coordinate beyond p", "siec", 1,
       "28948022309329048855892746252183396360603931420023084536990047309120118726722", "", "", "",
       "X values not on curve"},
      {"X far too long", "p256", 1, std::string(300, '9'), "", "", "", "X values not on curve"},
      {"ed25519 second coordinate", "ed25519", 1, "", "1", "", "", "X values not on curve"},
      {"ed25519 identity", "ed25519", 1, identity, "", "", "", "X values not on curve"},
      {"ed25519 outside subgroup", "ed25519", 1, edwardsOutsideSubgroup(), "", "", "", "X values not on curve"},
      {"ed25519 beyond 256 bits", "ed25519", 1, std::string(80, '9'), "", "", "", "X values not on curve"},
      {"null Y", "p256", 0, "", "", "null", "", "Y values not on curve"},
      {"Y off the curve", "p521", 0, "", "", "", "+1", "Y values not on curve"},
      // All 32 encoding bytes 0xff: y is not below p, so it is no point (a "+1" edit of a genuine
      // encoding lands on another valid point now and then).
      {"ed25519 Y off the curve", "ed25519", 0, "", "",
       "115792089237316195423570985008687907853269984665640564039457584007913129639935", "",
       "Y values not on curve"},
  };
  for (const auto& c : cases) {
    Pake a = Init(bytes("pw"), 0, c.curve).value();
    Pake b = Init(bytes("pw"), 1, c.curve).value();
    std::vector<uint8_t> msg = a.Bytes();
    Pake* receiver = &b;
    // For role 0 the damaged message must be an answer, so b first takes a's genuine message and
    // the edits then go into b's reply.
    if (c.role == 0) {
      ASSERT_TRUE(b.Update(msg));
      msg = b.Bytes();
      receiver = &a;
    }
    const std::pair<std::string, std::string> edits[] = {{"X" U_, c.xu}, {"X" V_, c.xv}, {"Y" U_, c.yu}, {"Y" V_, c.yv}};
    for (const auto& [key, value] : edits) {
      if (value.empty()) continue;
      // "+1" is resolved here and not in the table, because the genuine coordinate is random and
      // known only now. Other values, "-1" included, are written as they stand.
      msg = withValue(msg, key, value == "+1" ? plusOne(rawValue(text(msg), key)) : value);
    }
    auto r = receiver->Update(msg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    // A refused message must leave no key behind, not even a partly computed one.
    auto key = receiver->SessionKey();
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().text(), "session key not generated");
  }
}

TEST(Pake, RolesAndMessageShape) {
  for (int role : {0, 1}) {
    Pake p = Init(bytes("pw"), role, "p256").value();
    Pake same = Init(bytes("pw"), role, "p256").value();
    auto r = p.Update(same.Bytes());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "can't have its own role");
    EXPECT_EQ(p.SessionKey().error().text(), "session key not generated");
  }
  struct Case {
    std::string_view msg, want;  // sent to a role-1 party
  };
  // Broken JSON and wrong types are reported before any point is checked. Digits in quotes and 5e3
  // are refused although they denote whole numbers. A missing X counts as null and fails the curve
  // check, while the last entry shows that role 1 ignores unknown keys and even a Y of the wrong
  // type.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"Role\":0,\"X" U_ "\":1234", "unexpected end of JSON input"},
      {"[1,2]", "cannot unmarshal array"},
      {"{\"Role\":\"0\"}", "cannot unmarshal string into key-exchange field \"Role\""},
      {"{\"Role\":0.5}", "cannot unmarshal number into key-exchange field \"Role\""},
      {"{\"Role\":0,\"X" U_ "\":\"5\",\"X" V_ "\":12}", "cannot unmarshal string into key-exchange field \"X" U_ "\""},
      {"{\"Role\":0,\"X" U_ "\":5e3,\"X" V_ "\":12}", "cannot unmarshal number"},
      {"{\"Role\":0,\"X" U_ "\":{\"a\":1}}", "cannot unmarshal object"},
      {"{\"Role\":0} x", "invalid JSON"},
      {"{\"Role\":0}", "X values not on curve"},
      {"{\"Role\":0,\"X" U_ "\":5,\"X" V_ "\":12,\"Y" U_ "\":[1],\"Nonsense\":\"ignored\"}", "X values not on curve"},
  };
  for (const auto& c : cases) {
    Pake b = Init(bytes("pw"), 1, "p256").value();
    auto r = b.Update(bytes(c.msg));
    ASSERT_FALSE(r) << c.msg;
    EXPECT_TRUE(r.error().contains(c.want)) << c.msg << ": " << r.error().text();
  }
}

TEST(Pake, FixedPointsAndNullKeysOfThePeerAreIgnored) {
  Pake a = Init(bytes("pw"), 0, "siec").value();
  Pake b = Init(bytes("pw"), 1, "siec").value();
  // Both edits must go unnoticed: each side uses its own U and V, and K is never read from a peer.
  // Using the sent U of 1 would make the keys differ.
  auto msg = withValue(withValue(a.Bytes(), "U" U_, "1"), "K", "\"whatever\"");
  ASSERT_TRUE(b.Update(msg));
  ASSERT_TRUE(a.Update(withValue(b.Bytes(), "V" V_, "null")));
  EXPECT_EQ(a.SessionKey().value(), b.SessionKey().value());
}

TEST(Pake, DifferentCurvesDoNotAgree) {
  for (auto [first, second] : {std::pair{"p256", "ed25519"}, {"ed25519", "p256"}, {"siec", "p521"}, {"p384", "siec"}}) {
    Pake a = Init(bytes("pw"), 0, first).value();
    Pake b = Init(bytes("pw"), 1, second).value();
    auto r = b.Update(a.Bytes());
    // Refusal is the expected end, but a foreign X could happen to be valid on the other curve.
    // Then the reply may be refused as well, or the two keys must differ.
    if (!r) {
      EXPECT_EQ(r.error().text(), "X values not on curve") << first << "/" << second;
      continue;
    }
    auto back = a.Update(b.Bytes());
    if (back) {
      EXPECT_NE(a.SessionKey().value(), b.SessionKey().value()) << first << "/" << second;
    }
  }
}

// Damaged or hostile messages give an error or a key, never a crash.
TEST(Pake, GarbageNeverCrashes) {
  // A fixed seed repeats the same choices of damage, though the genuine message itself changes
  // from run to run.
  std::mt19937 rng(3);
  for (std::string_view curve : kCurveNames) {
    const auto genuine = Init(bytes("pw"), 0, curve).value().Bytes();
    for (int i = 0; i < 300; ++i) {
      auto msg = genuine;
      // Writes one to three random bytes. This must precede the cut below, which can leave the
      // message empty and make the modulo a division by zero.
      for (int flips = 1 + rng() % 3; flips > 0; --flips) msg[rng() % msg.size()] = static_cast<uint8_t>(rng());
      // The new length runs from 0 to the full size, so some messages keep their end and get past
      // the JSON parser.
      msg.resize(rng() % (msg.size() + 1));
      Pake b = Init(bytes("pw"), 1, curve).value();
      // Damage can hit a field that role 1 ignores, so acceptance is allowed, but then a key must
      // exist.
      if (b.Update(msg)) {
        EXPECT_TRUE(b.SessionKey());
      }
    }
  }
}

#undef U_
#undef V_

}  // namespace
}  // namespace zorv::pake
