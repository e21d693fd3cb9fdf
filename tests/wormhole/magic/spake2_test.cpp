// SPAKE2 against python-spake2: the vectors are made at test time by Debian's python3-spake2 from
// fixed entropy, and our side must produce the same messages and the same key byte for byte.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "magic/crypto.hpp"
#include "magic/spake2.hpp"

namespace zorv::wormhole::magic {
namespace {

// Returns the script's whole output, or an empty string if the pipe cannot be opened or the script
// exits with a failure. Partial output of a failed run is thereby dropped, and the caller has one
// condition to test.
std::string runVectorScript() {
  std::string cmd = "/usr/bin/python3 " ZORV_MAGIC_TEST_DIR "/spake2_vectors.py";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end first; pclose then waits for the script and yields its exit
  // status.
  return pclose(p) == 0 ? out : std::string();
}

Bytes hex(const nlohmann::json& j) { return FromHex(j.get<std::string>()).value(); }

TEST(Spake2, MatchesPythonSpake2) {
  std::string text = runVectorScript();
  ASSERT_FALSE(text.empty()) << "python3-spake2 did not produce vectors";
  auto cases = nlohmann::json::parse(text);
  // Without a minimum count, an empty list would skip the loop and pass with nothing compared.
  ASSERT_GE(cases.size(), 5u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["password"].get<std::string>() + " / " + c["identity"].get<std::string>());
    Bytes pw = hex(c["password"]), id = hex(c["identity"]);
    // Fixed entropy replaces the random choice, so the messages are repeatable and can be compared
    // with the vectors.
    auto a = Spake2::StartWithEntropy(pw, id, hex(c["entropy_a"]));
    auto b = Spake2::StartWithEntropy(pw, id, hex(c["entropy_b"]));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ToHex(a->Message()), c["message_a"].get<std::string>());
    EXPECT_EQ(ToHex(b->Message()), c["message_b"].get<std::string>());
    // Each side finishes with the other side's message, and both must reach the one key in the
    // vector.
    auto ka = a->Finish(hex(c["message_b"]));
    auto kb = b->Finish(hex(c["message_a"]));
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(ToHex(*ka), c["key"].get<std::string>());
    EXPECT_EQ(ToHex(*kb), c["key"].get<std::string>());
  }
}

TEST(Spake2, DifferentPasswordsDisagreeAndBadMessagesAreRefused) {
  auto a = Spake2::Start(AsBytes("1-foo"), AsBytes("app"));
  auto b = Spake2::Start(AsBytes("1-bar"), AsBytes("app"));
  ASSERT_TRUE(a && b);
  // Different passwords cause no error in Finish; the disagreement shows only as two different
  // keys, so a caller has to confirm the key by other means.
  auto ka = a->Finish(b->Message()), kb = b->Finish(a->Message());
  ASSERT_TRUE(ka && kb);
  EXPECT_NE(*ka, *kb);

  // Edits a copy of b's valid message, so each case differs from a good one in just the way its
  // name says.
  auto msg = [&](auto edit) {
    Bytes m(b->Message().begin(), b->Message().end());
    edit(m);
    return m;
  };
  // A message is one side byte followed by 32 point bytes. Setting m[1] to 1 and the rest of the
  // point to 0 encodes y = 1 in little-endian order, the neutral element. The last row returns a's
  // own message to it.
  struct Case {
    const char* name;
    Bytes message;
    const char* error;
  } cases[] = {
      {"short", msg([](Bytes& m) { m.pop_back(); }), "message must be 33 bytes"},
      {"side A", msg([](Bytes& m) { m[0] = 'A'; }), "not on the symmetric side"},
      {"identity point", msg([](Bytes& m) { std::fill(m.begin() + 1, m.end(), 0); m[1] = 1; }), "not a valid point"},
      {"all ones", msg([](Bytes& m) { std::fill(m.begin() + 1, m.end(), 0xff); }), "not a valid point"},
      {"reflection", Bytes(a->Message().begin(), a->Message().end()), "reflected"},
  };
  for (const auto& c : cases) {
    // The same object has already finished once above, so these calls also rely on Finish being
    // callable again.
    auto k = a->Finish(c.message);
    ASSERT_FALSE(k) << c.name;
    EXPECT_TRUE(k.error().contains(c.error)) << c.name << ": " << k.error().text();
  }
}

}  // namespace
}  // namespace zorv::wormhole::magic
