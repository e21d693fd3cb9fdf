#include "models/dns_message.hpp"

#include <gtest/gtest.h>

namespace zorv::models {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an) {
  return {uint8_t(id >> 8), uint8_t(id), uint8_t(flags >> 8), uint8_t(flags), 0, uint8_t(qd), 0,
          uint8_t(an), 0, 0, 0, 0};
}

Bytes name(std::initializer_list<std::string_view> labels) {
  Bytes out;
  for (auto l : labels) {
    out.push_back(uint8_t(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

Bytes u16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
const Bytes kPtrQuestion = {0xC0, 12};  // the question name right after the header
Bytes rr(const Bytes& owner, uint16_t type, const Bytes& rdata) {
  return owner + u16(type) + u16(1) + Bytes{0, 0, 0, 60} + u16(uint16_t(rdata.size())) + rdata;
}

constexpr uint16_t kId = 0x1234;
constexpr uint16_t kOk = 0x8180;  // response, recursion desired and available, no error
const Bytes kQuestion = name({"relay", "example"}) + u16(1) + u16(1);
const Bytes kQuestion6 = name({"relay", "example"}) + u16(28) + u16(1);

TEST(DNSMessage, QueryEncodesOneQuestion) {
  auto q = BuildDNSQuery(kId, "relay.example.", DNSType::A);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(*q, header(kId, 0x0100, 1, 0) + kQuestion);
  for (const std::string& bad : std::vector<std::string>{"", "a..b", std::string(64, 'x') + ".com", std::string(300, 'a')}) {
    EXPECT_FALSE(BuildDNSQuery(kId, bad, DNSType::A)) << bad;
  }
}

TEST(DNSMessage, ParsesAnswers) {
  struct Case {
    const char* what;
    DNSType type;
    Bytes msg;
    std::vector<std::string> want;
    bool truncated = false;
  };
  std::vector<Case> cases = {
      {"plain A", DNSType::A, header(kId, kOk, 1, 1) + kQuestion + rr(kPtrQuestion, 1, {10, 1, 2, 3}),
       {"10.1.2.3"}},
      {"owner in upper case", DNSType::A,
       header(kId, kOk, 1, 1) + kQuestion + rr(name({"RELAY", "Example"}), 1, {10, 1, 2, 3}), {"10.1.2.3"}},
      {"two addresses in order", DNSType::A,
       header(kId, kOk, 1, 2) + kQuestion + rr(kPtrQuestion, 1, {10, 0, 0, 2}) + rr(kPtrQuestion, 1, {10, 0, 0, 1}),
       {"10.0.0.2", "10.0.0.1"}},
      {"AAAA", DNSType::AAAA,
       header(kId, kOk, 1, 1) + kQuestion6 +
           rr(kPtrQuestion, 28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       {"2001:db8::1"}},
      {"CNAME chain", DNSType::A,
       header(kId, kOk, 1, 2) + kQuestion + rr(kPtrQuestion, 5, name({"edge", "cdn"})) +
           rr(name({"edge", "cdn"}), 1, {10, 9, 9, 9}),
       {"10.9.9.9"}},
      {"records for other names ignored", DNSType::A,
       header(kId, kOk, 1, 1) + kQuestion + rr(name({"other"}), 1, {10, 1, 1, 1}), {}},
      {"empty answer", DNSType::A, header(kId, kOk, 1, 0) + kQuestion, {}},
      {"truncated flag", DNSType::A, header(kId, kOk | 0x0200, 1, 3) + kQuestion, {}, true},
  };
  for (const auto& c : cases) {
    auto r = ParseDNSResponse(c.msg, kId, "relay.example", c.type);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->addresses, c.want) << c.what;
    EXPECT_EQ(r->truncated, c.truncated) << c.what;
  }
}

TEST(DNSMessage, RejectsMalformedResponses) {
  const Bytes good = header(kId, kOk, 1, 1) + kQuestion + rr(kPtrQuestion, 1, {10, 1, 2, 3});
  Bytes manyLabels;
  for (int i = 0; i < 5; i++) manyLabels = manyLabels + Bytes{63} + Bytes(63, 'a');
  struct Case {
    const char* what;
    Bytes msg;
    std::string err;
  };
  std::vector<Case> cases = {
      {"empty", {}, "dns: truncated message"},
      {"short header", Bytes(good.begin(), good.begin() + 11), "dns: truncated message"},
      {"cut in the answer", Bytes(good.begin(), good.end() - 2), "dns: truncated message"},
      {"cut in the question", Bytes(good.begin(), good.begin() + 20), "dns: truncated message"},
      {"answer count beyond the data", header(kId, kOk, 1, 9) + kQuestion + rr(kPtrQuestion, 1, {1, 2, 3, 4}),
       "dns: truncated message"},
      {"other id", header(kId + 1, kOk, 1, 0) + kQuestion, "dns: response id mismatch"},
      {"a query, not a response", header(kId, 0x0100, 1, 0) + kQuestion, "dns: not a query response"},
      {"other question", header(kId, kOk, 1, 0) + name({"evil"}) + u16(1) + u16(1), "dns: response question mismatch"},
      {"no question", header(kId, kOk, 0, 0), "dns: response question mismatch"},
      {"pointer to itself", header(kId, kOk, 1, 0) + Bytes{0xC0, 12} + u16(1) + u16(1), "dns: bad compression pointer"},
      {"pointer forwards", header(kId, kOk, 1, 0) + Bytes{0xC0, 40} + u16(1) + u16(1), "dns: bad compression pointer"},
      {"label and pointer loop", header(kId, kOk, 1, 0) + Bytes{1, 'a', 0xC0, 12}, "dns: too many compression pointers"},
      {"pointer past the end", header(kId, kOk, 1, 0) + Bytes{0xC0}, "dns: truncated message"},
      {"reserved label type", header(kId, kOk, 1, 0) + Bytes{0x41, 'a', 0} + u16(1) + u16(1), "dns: bad label type"},
      {"name over 255 bytes", header(kId, kOk, 1, 0) + manyLabels + Bytes{0} + u16(1) + u16(1), "dns: name too long"},
      {"label past the end", header(kId, kOk, 1, 0) + Bytes{9, 'a', 'b'}, "dns: truncated message"},
      {"address of 5 bytes", header(kId, kOk, 1, 1) + kQuestion + rr(kPtrQuestion, 1, {1, 2, 3, 4, 5}),
       "dns: bad address length"},
      {"CNAME target loops", header(kId, kOk, 1, 1) + kQuestion + rr(kPtrQuestion, 5, {1, 'x', 0xC0, 43}),
       "dns: too many compression pointers"},
      {"unknown name", header(kId, 0x8183, 1, 0) + kQuestion, "no such host"},
      {"server failure", header(kId, 0x8182, 1, 0) + kQuestion, "server misbehaving"},
  };
  for (const auto& c : cases) {
    auto r = ParseDNSResponse(c.msg, kId, "relay.example", DNSType::A);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.err) << c.what;
  }
}

}  // namespace
}  // namespace zorv::models
