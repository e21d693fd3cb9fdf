/*
 * Follows a message through its layers: JSON text with base64 byte fields, then the compressed
 * payload, which is sealed when a key is given. Tables fix the exact text written, the forms
 * accepted and the errors reported; the codec tests then run Encode and Decode as a pair and feed
 * Decode mismatched or damaged payloads. A key is optional, and an absent one means no sealing.
 * Log output and level are shared state, so tests that change them set them again before they end.
 */
#include "message/message.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "compress/compress.hpp"
#include "message/base64.hpp"
#include "../under_asan.hpp"

namespace zorv::message {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const Key kKey = std::vector<uint8_t>(32, 0x42);

TEST(MessageJSON, WritesKeysInOrderAndLeavesOutEmptyOnes) {
  struct Case {
    Message m;
    std::string_view want;
  };
  // {0xfb, 0xff} becomes "+/8=", which shows the standard base64 alphabet and its padding.
  // -9007199254740993 is -(2^53 + 1), which no double represents, so the number must be written as
  // an integer.
  const Case cases[] = {
      {{.Type = "pake"}, R"({"t":"pake"})"},
      {{}, "{}"},
      {{.Type = "x", .Message = "hi \"there\"", .Bytes = {1, 2, 3}, .Bytes2 = {0xfb, 0xff}, .Num = 5},
       R"({"t":"x","m":"hi \"there\"","b":"AQID","b2":"+/8=","n":5})"},
      {{.Bytes2 = {0}, .Num = -9007199254740993}, R"({"b2":"AA==","n":-9007199254740993})"},
      {{.Message = "\xff"}, "{\"m\":\"\xef\xbf\xbd\"}"},  // not UTF-8: replaced, not refused
      {{.Type = "t\x01\\", .Message = "\xc3\xa9\t"}, "{\"t\":\"t\\u0001\\\\\",\"m\":\"\xc3\xa9\\t\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.String(), c.want);
    EXPECT_EQ(ToJSON(c.m), c.want);
  }
}

TEST(MessageJSON, Reads) {
  struct Case {
    std::string_view text;
    Message want;
  };
  // A null or an unknown key leaves the fields as they were, the last of two equal keys wins, and
  // -0 reads as 0. A single space after the brace must not change the result.
  const Case cases[] = {
      {R"({"t":"pake","b":"AQID","b2":"+/8=","m":"m","n":7})",
       {.Type = "pake", .Message = "m", .Bytes = {1, 2, 3}, .Bytes2 = {0xfb, 0xff}, .Num = 7}},
      {R"({"n":-3,"extra":{"deep":[1,2]},"t":null,"b":null})", {.Num = -3}},
      {R"({"b":""})", {}},
      {"null", {}},
      {" {} ", {}},
      // Near the form this side writes, read in one pass, and just outside it.
      {"{}", {}},
      {R"({"t":"finished","n":0})", {.Type = "finished"}},
      {R"({"t":"a\"b","m":"caf\u00e9 \/"})", {.Type = "a\"b", .Message = "caf\xc3\xa9 /"}},
      {"{\"m\":\"caf\xc3\xa9\"}", {.Message = "caf\xc3\xa9"}},
      {R"({"t":"a","t":"b"})", {.Type = "b"}},
      {R"({ "t":"a"})", {.Type = "a"}},
      {R"({"n":-0,"b":"AQID"})", {.Bytes = {1, 2, 3}}},
  };
  for (const auto& c : cases) {
    auto got = FromJSON(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(MessageJSON, ReadErrors) {
  struct Case {
    std::string_view text;
    std::string_view want;  // substring
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. Positions are
  // counted differently by layer: "x" fails at byte 1, counted from one, while the misplaced "="
  // in "AQ=D" is at byte 2, counted from zero.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"t":"pa)", "unexpected end of JSON input"},
      {R"({"t":"pake","n":12)", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"x", "invalid JSON at byte 1"},
      {R"({"t":1}x)", "invalid JSON"},
      {R"({"t":5})", "cannot unmarshal number into message field \"t\""},
      {R"({"n":1.5})", "field \"n\""},
      {R"({"n":9223372036854775808})", "field \"n\""},
      {R"({"b":[1]})", "cannot unmarshal array into message field \"b\""},
      {R"({"b":"AQI"})", "illegal base64 data at input byte"},
      {R"({"b":"AQ=D"})", "illegal base64 data at input byte 2"},
      {"[]", "cannot unmarshal array into a message"},
      {R"({"n":01})", "invalid JSON"},
      {R"({"t":"pake"}})", "invalid JSON"},
      {R"({"t":"pake",})", "invalid JSON"},
      {"{\"m\":\"\xff\"}", "invalid JSON"},
      {"{\"m\":\"a\x01\"}", "invalid JSON"},
      // Valid JSON that no double holds: an error, not an exception out of the reader.
      {R"({"x":1e999})", "invalid JSON: number overflow"},
      {R"({"n":-74E936})", "invalid JSON: number overflow"},
  };
  for (const auto& c : cases) {
    auto got = FromJSON(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().contains(c.want)) << c.text << ": " << got.error().text();
    // Text that is cut short and text that is wrong must remain distinguishable, so no other error
    // may mention an unexpected end.
    if (c.want != "unexpected end of JSON input") {
      EXPECT_FALSE(got.error().contains("unexpected end")) << c.text;
    }
  }
}

// A peer's frame inflates to hundreds of MiB; JSON under a key nobody reads must not be built
// into a tree many times that size. The child parses with only 256 MiB of address space to spare.
TEST(MessageJSON, UnknownValuesCostNoMemory) {
#ifdef ZORV_UNDER_ASAN
  GTEST_SKIP() << "the address-space limit does not work under AddressSanitizer";
#endif
#ifdef ZORV_UNDER_TSAN
  // Its runtime maps its own memory as it goes: past the limit the forked child hangs in it.
  GTEST_SKIP() << "the address-space limit does not work under ThreadSanitizer";
#endif
  struct Case {
    std::string_view open, item, close;
  };
  // The three skipped values are a flat array of 16Mi zeros and a last one, 32Mi nested arrays,
  // and objects nested 33554432 / 5 = 6710886 deep around a 1. The nested ones would also exhaust
  // the stack of a reader that recursed once per level.
  const Case cases[] = {{"[", "0,", "0]"}, {"", "[", ""}, {"", "{\"k\":", "1"}};
  for (const auto& c : cases) {
    constexpr size_t kItems = 32u << 20;
    std::string text = R"({"t":"x","skip":)";
    text.reserve(text.size() + kItems * c.item.size() + kItems + 16);
    text += c.open;
    for (size_t i = 0; i < kItems / c.item.size(); ++i) text += c.item;
    text += c.close;
    // Each opener needs its closer, so these counts equal the number of rounds of the loop above;
    // otherwise the text would be invalid JSON and fail for the wrong reason.
    if (c.item == "[") text.append(kItems, ']');
    if (c.item.starts_with("{")) text.append(kItems / c.item.size(), '}');
    text += R"(,"n":4})";
    // The limit is set after the fork, so it binds the child alone and the test process can go on
    // allocating.
    pid_t child = fork();
    if (child == 0) {
      size_t pages = 0;
      // The first number in statm is the process's whole virtual size in pages. It already
      // includes the text built above, so the 256 MiB added to it are what parsing may use.
      std::ifstream("/proc/self/statm") >> pages;
      rlimit lim{};
      lim.rlim_cur = lim.rlim_max = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
      setrlimit(RLIMIT_AS, &lim);
      auto got = FromJSON(text);
      // "n" stands after the skipped value, so Num == 4 proves that the reader found where that
      // value ends.
      _exit(got && got->Type == "x" && got->Num == 4 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.item << ": status " << status;
  }
}

TEST(MessageBase64, RoundTripsEveryTailLength) {
  std::vector<uint8_t> data;
  // The byte is appended after the checks, so lengths 0 to 9 are tried and each remainder modulo 3
  // occurs. Four bytes, for instance, give 8 characters, the last two of them padding.
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(Base64Decode(Base64Encode(data)).value(), data);
    EXPECT_EQ(Base64Encode(data).size() % 4, 0u);
    data.push_back(static_cast<uint8_t>(0xf0 + n));
  }
  // Known strings are needed besides the round trip, which would also pass if both directions
  // shared the same wrong alphabet.
  EXPECT_EQ(Base64Encode(bytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(bytes("fooba")), "Zm9vYmE=");
  EXPECT_EQ(Base64Encode(bytes("foob")), "Zm9vYg==");
}

TEST(MessageCodec, RoundTripsWithAndWithoutKey) {
  const Message m{.Type = "fileinfo", .Message = "x", .Bytes = bytes(std::string(5000, 'z')), .Num = 3};
  for (const Key& key : {Key{}, kKey}) {
    auto payload = Encode(key, m).value();
    EXPECT_EQ(Decode(key, payload).value(), m);
  }
  // Both sides know from the session's state whether a payload is sealed: without a key it is
  // exactly the compressed JSON.
  EXPECT_EQ(Encode(std::nullopt, m).value(), compress::Compress(bytes(m.String())));
}

TEST(MessageCodec, LogsDirectionAndProtection) {
  std::vector<std::string> lines;
  // The callback holds a reference to lines, so the output has to be reset before that vector goes
  // out of scope.
  log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  log::SetLevel("debug");
  auto sealed = Encode(kKey, {.Type = "pake"}).value();
  (void)Decode(kKey, sealed);
  auto open = Encode(std::nullopt, {.Type = "finished"}).value();
  (void)Decode(std::nullopt, open);
  log::SetOutput(nullptr);
  log::SetLevel("trace");
  const std::string_view want[] = {"writing pake message (encrypted)", "read pake message (encrypted)",
                                   "writing finished message (unencrypted)", "read finished message (unencrypted)"};
  // The exact count also shows that neither direction logs anything more at debug level.
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
}

TEST(MessageCodec, EmptyInflateIsUnexpectedEnd) {
  // The first payload is a complete stream that inflates to nothing, the second has no bytes at
  // all. Both leave empty text for the JSON reader, whose error is the one returned.
  for (const auto& payload : {compress::Compress({}), std::vector<uint8_t>{}}) {
    auto got = Decode(std::nullopt, payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "unexpected end of JSON input");
  }
}

TEST(MessageCodec, KeyOnUnsealedPayloadIsCipherError) {
  const Message cases[] = {{.Type = "pake"}, {}, {.Type = "error", .Message = "refusing files"},
                           {.Type = "fileinfo", .Bytes = bytes(std::string(300, 'q'))}};
  for (const auto& m : cases) {
    auto got = Decode(kKey, Encode(std::nullopt, m).value());
    ASSERT_FALSE(got) << m.String();
    const auto& e = got.error();
    // A very short payload can be refused for its length and a longer one for its tag, so either
    // text is accepted.
    EXPECT_TRUE(e.contains("message authentication failed") || e.is("incorrect passphrase")) << e.text();
  }
}

TEST(MessageCodec, PresentEmptyKeyIsNotPlaintext) {
  // This key is present but holds no bytes. Treating it like an absent key would send the message
  // unsealed, so the cipher has to refuse its size.
  auto got = Encode(Key{std::vector<uint8_t>{}}, {.Type = "pake"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().contains("invalid key size 0"));
}

// Hostile or damaged payloads must give an error or a message, never a crash.
TEST(MessageCodec, GarbageNeverCrashes) {
  log::SetLevel("info");  // thousands of inflate complaints say nothing here
  std::mt19937 rng(7);
  const auto valid = Encode(std::nullopt, {.Type = "x", .Message = "hello", .Bytes = {1, 2, 3}, .Num = 9}).value();
  // Odd rounds use 0 to 63 random bytes; even rounds flip one bit of a valid payload and then cut
  // it to anything from nothing to its full length. The flip comes first because a cut to zero
  // would make p.size() a zero divisor. The fixed seed repeats the same inputs on every run.
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> p;
    if (i % 2) {
      p.resize(rng() % 64);
      for (auto& c : p) c = static_cast<uint8_t>(rng());
    } else {
      p = valid;
      p[rng() % p.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      p.resize(rng() % (p.size() + 1));
    }
    (void)Decode(std::nullopt, p);
    (void)Decode(kKey, p);
  }
  log::SetLevel("trace");
}

}  // namespace
}  // namespace zorv::message
