/*
 * Encodes a one-question DNS query and decodes the matching reply. Reader is a cursor over the
 * message whose calls must follow wire order, since each read starts where the last one ended. The
 * parser goes through header, question and answers, gathers the address and CNAME records, and
 * only then walks the alias chain, so the order of records does not matter to the walk. Names are
 * compared as text, which works because Reader::name and normalName both give lower case without a
 * trailing dot.
 */
#include "models/dns_message.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace zorv::models {
namespace {

constexpr size_t kHeaderLen = 12;
// Counts the length bytes and the closing zero as well as the characters.
constexpr size_t kMaxNameWire = 255;
// Real messages need a handful of jumps per name; anything beyond this is hostile.
constexpr int kMaxPointerJumps = 32;
// The walk runs for hops 0 to 8, so eight aliases can be followed and the ninth name is still
// checked for addresses.
constexpr int kMaxCnameHops = 8;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kFlagQR = 0x8000;
constexpr uint16_t kFlagTC = 0x0200;
constexpr uint16_t kFlagRD = 0x0100;

// Keeps pos_ at or below the message size: each read checks what is left before moving. The checks
// subtract pos_ from the size rather than adding to pos_, so a large count cannot overflow them.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> msg) : msg_(msg) {}

  size_t pos() const { return pos_; }
  // Unchecked: p must not exceed the message size, or the unsigned subtractions in u16 and skip
  // wrap around.
  void seek(size_t p) { pos_ = p; }

  Result<uint16_t> u16() {
    if (msg_.size() - pos_ < 2) return Fail("dns: truncated message");
    // Network byte order, high byte first: 0x01 0x2C reads as 300.
    uint16_t v = static_cast<uint16_t>(msg_[pos_] << 8 | msg_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

  Result<> skip(size_t n) {
    if (msg_.size() - pos_ < n) return Fail("dns: truncated message");
    pos_ += n;
    return Ok();
  }

  // A name in lower case with dots between labels; dots and backslashes inside a label are
  // escaped so a label can never pass for two. Pointers must point strictly backwards, and both
  // the number of jumps and the decoded length are capped, so no message can make this loop.
  Result<std::string> name() {
    std::string out;
    size_t p = pos_;
    // Starts at 1 for the closing zero byte, which the loop does not count.
    size_t wire = 1;
    int jumps = 0;
    bool jumped = false;
    for (;;) {
      if (p >= msg_.size()) return Fail("dns: truncated message");
      uint8_t len = msg_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= msg_.size()) return Fail("dns: truncated message");
        // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
        // byte after the header.
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | msg_[p + 1];
        // Reading forward from an earlier target can reach this same pointer again, so this check
        // alone does not end a cycle; the jump and length caps do.
        if (target >= p) return Fail("dns: bad compression pointer");
        if (++jumps > kMaxPointerJumps) return Fail("dns: too many compression pointers");
        // Whatever follows the name starts after the first pointer's two bytes, so later jumps
        // must not move pos_.
        if (!jumped) pos_ = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      // Past this check both top bits are clear, so len is at most 63.
      if (len & 0xC0) return Fail("dns: bad label type");
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        return out;
      }
      if (msg_.size() - p - 1 < len) return Fail("dns: truncated message");
      wire += 1 + len;
      if (wire > kMaxNameWire) return Fail("dns: name too long");
      if (!out.empty()) out += '.';
      for (size_t i = p + 1; i <= p + len; i++) {
        char c = static_cast<char>(std::tolower(msg_[i]));
        if (c == '.' || c == '\\') out += '\\';
        out += c;
      }
      p += 1 + len;
    }
  }

 private:
  std::span<const uint8_t> msg_;
  size_t pos_ = 0;
};

// Brings the caller's name to the form Reader::name returns, so that == can compare them:
// "Example.COM." becomes "example.com".
std::string normalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Holds either an address of the requested type or a CNAME; the alias walk relies on there being
// no third kind.
struct Record {
  std::string owner;
  uint16_t type;
  std::string data;  // address text or CNAME target
};

}  // namespace

Result<std::vector<uint8_t>> BuildDNSQuery(uint16_t id, std::string_view name, DNSType type) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return Fail("dns: empty name");
  // The 12 header bytes: id, flags with only RD set, a question count of 1 and three zero counts.
  std::vector<uint8_t> out = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), kFlagRD >> 8,
                              0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t wire = 1;
  // The last label has no dot after it, so dot becomes name.size() and start ends one past it. For
  // "a.bc" start goes 0, 2, 5 and the loop stops. The <= lets "a..", cut to "a." above, reach its
  // empty label and fail.
  for (size_t start = 0; start <= name.size();) {
    size_t dot = std::min(name.find('.', start), name.size());
    size_t len = dot - start;
    if (len == 0) return Failf("dns: empty label in {:?}", std::string(name));
    // A longer length would set the top two bits, which mark a compression pointer.
    if (len > 63) return Failf("dns: label too long in {:?}", std::string(name));
    wire += 1 + len;
    if (wire > kMaxNameWire) return Failf("dns: name too long: {:?}", std::string(name));
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  uint16_t t = static_cast<uint16_t>(type);
  out.insert(out.end(), {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0, kClassIN});
  return out;
}

Result<DNSAnswer> ParseDNSResponse(std::span<const uint8_t> msg, uint16_t id, std::string_view name,
                                   DNSType type) {
  Reader r(msg);
  uint16_t gotId = TRY(r.u16());
  uint16_t flags = TRY(r.u16());
  uint16_t qd = TRY(r.u16());
  uint16_t an = TRY(r.u16());
  TRY(r.skip(4));  // authority and additional counts: those sections are not used
  if (gotId != id) return Fail("dns: response id mismatch");
  // Bits 11 to 14 are the opcode, 0 for a standard query. Flags of 0x8180 pass: QR is set and the
  // opcode is 0.
  if (!(flags & kFlagQR) || ((flags >> 11) & 0xF) != 0) return Fail("dns: not a query response");

  // The question must be ours; a reply about another name is someone else's (or forged).
  if (qd != 1) return Fail("dns: response question mismatch");
  std::string qname = TRY(r.name());
  uint16_t qtype = TRY(r.u16());
  uint16_t qclass = TRY(r.u16());
  std::string want = normalName(name);
  if (qname != want || qtype != static_cast<uint16_t>(type) || qclass != kClassIN) {
    return Fail("dns: response question mismatch");
  }

  // Checked after the question, so an error code in a reply about another name is never reported
  // as ours.
  switch (flags & 0xF) {
    case 0: break;
    case 3: return Fail("no such host");
    case 2: return Fail("server misbehaving");
    default: return Failf("dns: server refused the query (code {})", flags & 0xF);
  }

  DNSAnswer answer;
  // A truncated reply may end mid-record; the caller asks again over TCP.
  if (flags & kFlagTC) {
    answer.truncated = true;
    return answer;
  }

  std::vector<Record> records;
  for (uint16_t i = 0; i < an; i++) {
    std::string owner = TRY(r.name());
    uint16_t rtype = TRY(r.u16());
    uint16_t rclass = TRY(r.u16());
    TRY(r.skip(4));  // TTL
    uint16_t rdlen = TRY(r.u16());
    size_t start = r.pos();
    // Moving past the data first proves it lies inside the message before inet_ntop reads it, and
    // leaves r at the next record even when this one is ignored.
    TRY(r.skip(rdlen));
    if (rclass != kClassIN) continue;
    if (rtype == static_cast<uint16_t>(type)) {
      size_t want_len = type == DNSType::A ? 4 : 16;
      if (rdlen != want_len) return Fail("dns: bad address length");
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(type == DNSType::A ? AF_INET : AF_INET6, msg.data() + start, buf, sizeof buf);
      records.push_back({std::move(owner), rtype, buf});
    } else if (rtype == kTypeCNAME) {
      // Compression offsets count from the start of the message, so the view must begin there; it
      // ends with this record so the name cannot run into the next. A second Reader leaves r's
      // position alone.
      Reader target(msg.first(start + rdlen));
      target.seek(start);
      std::string to = TRY(target.name());
      records.push_back({std::move(owner), rtype, std::move(to)});
    }
  }

  std::string current = want;
  for (int hop = 0; hop <= kMaxCnameHops; hop++) {
    for (const auto& rec : records) {
      if (rec.type != kTypeCNAME && rec.owner == current) answer.addresses.push_back(rec.data);
    }
    if (!answer.addresses.empty()) break;
    auto alias = std::find_if(records.begin(), records.end(), [&](const Record& rec) {
      return rec.type == kTypeCNAME && rec.owner == current;
    });
    if (alias == records.end()) break;
    current = alias->data;
  }
  return answer;
}

}  // namespace zorv::models
