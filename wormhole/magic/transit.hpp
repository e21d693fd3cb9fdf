// The transit connection: one TCP connection between the two sides, direct to an address the
// creator announced or paired by a transit relay, on which both prove they hold the transit key;
// the creator keeps one connection with "go". Then it carries encrypted records.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "crypto.hpp"
#include "messages.hpp"
#include "net/net.hpp"
#include "tunnel/tunnel.hpp"

namespace zorv::wormhole::magic {

inline constexpr std::string_view kTransitSender = "transit_sender";
inline constexpr std::string_view kTransitReceiver = "transit_receiver";
inline constexpr std::string_view kTransitRelayToken = "transit_relay_token";
inline constexpr std::string_view kRecordSenderKey = "transit_record_sender_key";
inline constexpr std::string_view kRecordReceiverKey = "transit_record_receiver_key";

// The largest record plaintext: the length field comes off the wire before anything is
// authenticated, so a reader must not allocate what it says beyond this.
inline constexpr size_t kMaxRecordPlaintext = 1 << 20;

// This machine's IPv4 addresses that are up, neither loopback nor link-local. Process-wide so
// tests can replace it.
using LocalAddressLister = std::function<std::vector<std::string>()>;
extern LocalAddressLister localAddresses;
std::vector<std::string> listLocalAddresses();

// "please relay <token> for side <side>\n", "transit sender <key> ready\n\n", ... (exposed for tests).
std::string relayRequestLine(std::span<const uint8_t> transitKey, std::string_view side);
std::string senderLine(std::span<const uint8_t> transitKey);
std::string receiverLine(std::span<const uint8_t> transitKey);

class FileTransport {
 public:
  FileTransport(std::string relayAddr, Bytes transitKey, bool includeLoopback);
  ~FileTransport();
  FileTransport(const FileTransport&) = delete;
  FileTransport& operator=(const FileTransport&) = delete;

  // Creator: listen on every interface, register with the relay, announce both, accept.
  Result<> listen();
  Result<> listenRelay();
  Result<TransitMsg> makeTransitMsg();
  // Waits for the first connection whose handshake completes (or the end of ctx) and confirms it
  // with "go"; every other one is dropped.
  Result<net::Conn> acceptConnection(const Ctx& ctx);

  // Joiner: try every direct hint at once, then every relay hint; nullptr when none worked.
  // Each phase ends when every attempt has reported, at most about `timeout` after it started.
  net::Conn connectDirect(const TransitMsg& peer);
  net::Conn connectViaRelay(const TransitMsg& peer);

  std::chrono::milliseconds timeout{5000};

 private:
  net::Conn connectAll(const std::vector<std::string>& addrs, bool viaRelay);
  Result<net::Conn> attempt(const std::string& addr, bool viaRelay, const Ctx& ctx);

  std::unique_ptr<net::TcpListener> listener_;
  net::Conn relayConn_;
  std::string relayAddr_;
  Bytes transitKey_;
  bool includeLoopback_;
};

// The record pipe: each record is a 4-byte big-endian length, a 24-byte counter nonce and a
// secretbox. One reader and one writer may run at once.
class TransportCryptor {
 public:
  TransportCryptor(net::Conn conn, std::span<const uint8_t> transitKey, std::string_view readPurpose,
                   std::string_view writePurpose);

  Result<Bytes> readRecord();
  Result<> writeRecord(std::span<const uint8_t> plaintext);
  Result<> close() { return conn_->Close(); }
  const net::Conn& conn() const { return conn_; }

 private:
  net::Conn conn_;
  uint8_t prefixBuf_[28];
  uint64_t nextReadNonce_ = 0;
  uint64_t nextWriteNonce_ = 0;
  std::optional<Error> err_;
  Bytes readKey_, writeKey_;
};

// The transit record pipe under the stream multiplexer's session. Close shuts the socket down,
// so a ReadRecord blocked in the session's read task fails at once.
class CryptorAdapter : public tunnel::RecordIO {
 public:
  explicit CryptorAdapter(std::unique_ptr<TransportCryptor> c) : c_(std::move(c)) {}
  Result<> Close() override { return c_->close(); }
  Result<Bytes> ReadRecord() override { return c_->readRecord(); }
  Result<> WriteRecord(std::span<const uint8_t> record) override { return c_->writeRecord(record); }
  // One TCP connection: the peer's bye always comes before the connection's end.
  bool EndFollowsData() const override { return true; }
  const std::string& RemoteAddr() const { return c_->conn()->RemoteAddr(); }

 private:
  std::unique_ptr<TransportCryptor> c_;
};

}  // namespace zorv::wormhole::magic
