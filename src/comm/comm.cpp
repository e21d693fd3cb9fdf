#include "comm/comm.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/log.hpp"
#include "comm/frame_reader.hpp"
#include "net/machine_addrs.hpp"
#include "net/proxy.hpp"

namespace zorv::comm {
namespace {

// The settings are read by every dial and written by the command line and the graphical
// drivers, possibly while another transfer dials; one lock covers read, prefixing and write-back.
std::mutex proxyMu;
std::string socks5Proxy;
std::string connectProxy;

// Puts scheme in front of a setting that names none and stores the result back.
std::string prefixedSetting(std::string& setting, std::string_view scheme) {
  std::lock_guard lock(proxyMu);
  if (!setting.empty() && setting.find("://") == std::string::npos) setting = std::string(scheme) + setting;
  return setting;
}

std::string fracText(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string out = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

// The proxy URL of a setting, scheme put in front and checked against the dialer kind.
Result<net::URL> proxyURL(std::string_view kind, std::string& setting, std::string_view scheme) {
  auto url = net::ParseURL(prefixedSetting(setting, scheme));
  if (!url) return Failf("unable to parse {} proxy url: {}", kind, url.error().text());
  bool known = kind == "socks" ? (url->scheme == "socks5" || url->scheme == "socks5h") : url->scheme == "http";
  if (!known) return Failf("proxy failed: proxy: unknown scheme: {}", url->scheme);
  return url;
}

}  // namespace

std::string Socks5ProxyURL() {
  std::lock_guard lock(proxyMu);
  return socks5Proxy;
}
void SetSocks5ProxyURL(std::string url) {
  std::lock_guard lock(proxyMu);
  socks5Proxy = std::move(url);
}
std::string ConnectProxyURL() {
  std::lock_guard lock(proxyMu);
  return connectProxy;
}
void SetConnectProxyURL(std::string url) {
  std::lock_guard lock(proxyMu);
  connectProxy = std::move(url);
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000) {
    if (u < 1'000) return sign + std::to_string(u) + "ns";
    if (u < 1'000'000) return sign + fracText(u, 3) + "µs";
    return sign + fracText(u, 6) + "ms";
  }
  std::string out = fracText(u % 60'000'000'000, 9) + "s";
  uint64_t mins = u / 60'000'000'000;
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
  }
  return sign + out;
}

CommPtr New(net::Conn conn) {
  // Go's SetDeadline/SetReadDeadline cannot fail on our sockets, so only the order is kept here.
  auto until = net::Clock::now() + kInitialDeadline;
  conn->SetReadDeadline(until);
  conn->SetDeadline(until);
  conn->SetWriteDeadline(until);
  return std::make_shared<Comm>(std::move(conn));
}

Result<CommPtr> NewConnection(std::string_view address, std::optional<std::chrono::milliseconds> timelimit) {
  auto limit = timelimit.value_or(kDefaultDialLimit);
  bool local = net::IsLocalIP(address);
  Result<net::Conn> conn = Fail("");
  // A proxy that accepts the connection and then stays silent must not hold a dial for ever, so
  // proxied dials get the default limit for reaching the proxy and its handshake.
  if (!local && !Socks5ProxyURL().empty()) {
    auto url = TRY(proxyURL("socks", socks5Proxy, "socks5://"));
    LOG_DEBUG("dialing with dialer.Dial");
    conn = net::DialSocks5(url, address, kDefaultDialLimit);
  } else if (!local && !ConnectProxyURL().empty()) {
    auto url = TRY(proxyURL("http", connectProxy, "http://"));
    LOG_DEBUG("dialing with dialer.Dial");
    conn = net::DialHTTPConnect(url, address, kDefaultDialLimit);
  } else {
    LOG_DEBUG("dialing to {} with timelimit {}", address, DurationText(limit));
    conn = net::Dial(address, limit);
  }
  if (!conn) {
    auto err = Wrap(conn.error(), "comm.NewConnection failed");
    LOG_DEBUG("{}", err.text());
    return std::unexpected(err);
  }
  LOG_DEBUG("connected to '{}'", address);
  return New(std::move(*conn));
}

Comm::Comm(net::Conn conn) : connection_(std::move(conn)) {}

Comm::~Comm() = default;

void Comm::BufferReads() {
  if (!frames_) frames_ = std::make_unique<FrameReader>(*this);
}

FrameReader& Comm::Frames() {
  BufferReads();
  return *frames_;
}

void Comm::Close() {
  if (auto r = connection_->Close(); !r) LOG_WARN("error closing connection: {}", r.error().text());
}

namespace {

// The frame header: magic and the payload length as a little-endian uint32.
std::array<uint8_t, kHeaderSize> frameHeader(size_t len) {
  std::array<uint8_t, kHeaderSize> header{};
  std::memcpy(header.data(), kMagic.data(), 4);
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(len >> (8 * i));
  return header;
}

}  // namespace

Result<size_t> Comm::Write(std::span<const uint8_t> payload) {
  // The length field has 32 bits; a larger payload would go out with a wrapped length and put
  // the stream out of step for the peer.
  if (payload.size() > UINT32_MAX) return Failf("payload too large for a frame: {} bytes", payload.size());
  auto header = frameHeader(payload.size());
  size_t want = kHeaderSize + payload.size();
  // Header and payload leave in one gather write, under the lock, so frames of concurrent
  // writers never interleave even when the socket takes them in pieces.
  std::span<const uint8_t> parts[2] = {std::span<const uint8_t>(header), payload};
  std::lock_guard lock(writeMu_);
  auto n = connection_->WriteAllV(parts);
  if (!n) return FailWrap(n.error(), "connection.Write failed");
  if (*n != want) return Failf("wanted to write {} but wrote {}", want, *n);
  return *n;
}

Result<> Comm::SendWithin(std::span<const uint8_t> payload, std::chrono::milliseconds limit) {
  if (payload.size() > UINT32_MAX) return Failf("payload too large for a frame: {} bytes", payload.size());
  auto until = net::Clock::now() + limit;
  std::unique_lock lock(writeMu_, std::defer_lock);
  if (!lock.try_lock_until(until)) return Fail(std::string(net::kTimeout));
  auto header = frameHeader(payload.size());
  std::span<const uint8_t> parts[2] = {std::span<const uint8_t>(header), payload};
  connection_->SetWriteDeadline(until);
  auto n = connection_->WriteAllV(parts);
  connection_->SetWriteDeadline(net::Clock::time_point{});
  if (!n) return FailWrap(n.error(), "connection.Write failed");
  return Ok();
}

Result<> Comm::Send(std::span<const uint8_t> payload) {
  TRY(Write(payload));
  return Ok();
}

Result<> Comm::SendAll(std::span<const std::span<const uint8_t>> payloads) {
  std::vector<std::array<uint8_t, kHeaderSize>> headers;
  std::vector<std::span<const uint8_t>> parts;
  headers.reserve(payloads.size());
  parts.reserve(2 * payloads.size());
  size_t want = 0;
  for (auto p : payloads) {
    if (p.size() > UINT32_MAX) return Failf("payload too large for a frame: {} bytes", p.size());
    headers.push_back(frameHeader(p.size()));
    parts.emplace_back(headers.back());
    parts.push_back(p);
    want += kHeaderSize + p.size();
  }
  std::lock_guard lock(writeMu_);
  auto n = connection_->WriteAllV(parts);
  if (!n) return FailWrap(n.error(), "connection.Write failed");
  if (*n != want) return Failf("wanted to write {} but wrote {}", want, *n);
  return Ok();
}

Result<> Comm::CheckLength(uint32_t len) {
  const uint32_t max = maxPayload_.load();
  if (len <= max) return Ok();
  auto err = Error(fmt::format("message too large: {} > {}", len, max));
  LOG_DEBUG("{}", err.text());
  // Before authentication the other end is a stranger: it gets no second try.
  if (max < kMaxPayload) Close();
  return std::unexpected(err);
}

Result<std::vector<uint8_t>> Comm::Read() {
  if (frames_) {
    auto payload = TRY(frames_->Next());
    return std::vector<uint8_t>(payload.begin(), payload.end());
  }
  // Waiting for the next frame has no limit, and from now on writes have none either.
  connection_->ClearDeadlines();

  uint8_t head[4];
  if (auto r = connection_->ReadFull(head); !r) {
    LOG_DEBUG("initial read error: {}", r.error().text());
    return std::unexpected(r.error());
  }
  if (std::memcmp(head, kMagic.data(), 4) != 0) {
    return Failf("initial bytes are not magic: {:02x}{:02x}{:02x}{:02x}", head[0], head[1], head[2], head[3]);
  }
  if (auto r = connection_->ReadFull(head); !r) {
    LOG_DEBUG("initial read error: {}", r.error().text());
    return std::unexpected(r.error());
  }
  uint32_t len = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
  TRY(CheckLength(len));
  connection_->SetReadDeadline(net::Clock::now() + payloadDeadline_);
  // Memory is taken as the bytes arrive, so a bare header cannot make us hold 64 MiB; the
  // reservation up front means the buffer never moves and never holds more than the frame.
  constexpr size_t kStep = 1 << 20;
  std::vector<uint8_t> payload;
  payload.reserve(len);
  while (payload.size() < len) {
    size_t have = payload.size();
    payload.resize(std::min<size_t>(len, have + kStep));
    if (auto r = connection_->ReadFull(std::span<uint8_t>(payload).subspan(have)); !r) {
      // A close at a growth step is still a close in the middle of the payload.
      Error err = have > 0 && r.error().is(net::kEOF) ? Error(std::string(net::kUnexpectedEOF)) : r.error();
      LOG_DEBUG("consecutive read error: {}", err.text());
      return std::unexpected(err);
    }
  }
  return payload;
}

Result<std::vector<uint8_t>> Comm::ReadWithin(std::chrono::milliseconds limit) {
  if (frames_) {
    auto payload = frames_->Next(net::Clock::now() + limit);
    connection_->ClearDeadlines();
    if (!payload) return std::unexpected(payload.error());
    return std::vector<uint8_t>(payload->begin(), payload->end());
  }
  connection_->SetReadDeadline(net::Clock::now() + limit);
  uint8_t head[kHeaderSize];
  TRY(connection_->ReadFull(head));
  if (std::memcmp(head, kMagic.data(), 4) != 0) return Fail("initial bytes are not magic");
  uint32_t len = uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 | uint32_t(head[7]) << 24;
  TRY(CheckLength(len));
  connection_->SetReadDeadline(net::Clock::now() + payloadDeadline_);
  std::vector<uint8_t> payload(len);
  TRY(connection_->ReadFull(payload));
  connection_->ClearDeadlines();
  return payload;
}

}  // namespace zorv::comm
