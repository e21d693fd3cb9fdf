// The mailbox client: the client side of the Magic Wormhole rendezvous protocol over one
// WebSocket. It binds a side and an application id, claims (or allocates) a nameplate, opens the
// mailbox behind it, adds phase messages and hands over the other side's messages in order.
// Every command is matched to the server's acknowledgement by a random id.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ctx_wait.hpp"
#include "websocket.hpp"

namespace zorv::wormhole::magic::rendezvous {

enum class ClientState : int32_t { Pending = 0, Open = 1, Error = 2 };
std::string ToString(ClientState s);

// One mailbox message of another side.
struct MailboxEvent {
  std::optional<zorv::Error> Error;  // set on the last event when the connection failed
  std::string Side, Phase, Body;
};

struct ConnectInfo {
  std::string MOTD;
  std::string CurrentCLIVersion;
};

// The event channel: the feeder hands over events in arrival order; Receive blocks until one is
// there, the channel is closed (nullopt) or ctx ends (its error).
class EventChannel {
 public:
  Result<std::optional<MailboxEvent>> Receive(const Ctx& ctx);
  void Push(MailboxEvent ev);
  void Close();

 private:
  std::shared_ptr<Signal> sig_ = std::make_shared<Signal>();
  std::deque<MailboxEvent> events_;
  bool closed_ = false;
};

// 2n lowercase hexadecimal characters from n random bytes.
std::string RandHex(size_t n);

inline constexpr std::string_view kDefaultAgent = "zorv";
inline constexpr std::string_view kDefaultAgentVersion = "v1.0.8";
inline constexpr auto kFarewellTimeout = std::chrono::seconds(5);
// How long a server that owes an answer (welcome, ack, claimed, ...) may stay silent: the bound of
// the connect and WebSocket handshake before them. A server that accepted the WebSocket and then
// says nothing would otherwise hold a joiner without a word; one that floods meets the bounds below.
inline constexpr auto kServerAnswerTimeout = std::chrono::seconds(30);
// How long a failed write waits for the reader to learn why the connection ended.
inline constexpr auto kEndCauseWait = std::chrono::seconds(2);
// What one connection keeps of what the server sent, in messages and bytes. A set-up needs a few
// dozen small ones; a server past either bound is hostile or broken, and the connection ends.
inline constexpr size_t kMaxKeptMessages = 512;
inline constexpr size_t kMaxKeptBytes = 8 << 20;

class Client {
 public:
  using Command = nlohmann::ordered_json;

  Client(std::string url, std::string sideID, std::string appID);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<ConnectInfo> Connect(const Ctx& ctx);
  // allocate, claim, open; the allocated nameplate.
  Result<std::string> CreateMailbox(const Ctx& ctx);
  // claim the given nameplate, open its mailbox.
  Result<> AttachMailbox(const Ctx& ctx, const std::string& nameplate);
  // Starts the feeder (once) and returns the channel of the other side's messages.
  std::shared_ptr<EventChannel> MsgChan(const Ctx& ctx);
  // Releases a nameplate still held, closes the mailbox with the mood ("happy" when empty), then
  // the WebSocket. Runs under a bound of its own (kFarewellTimeout), not the set-up's context: a
  // cancelled set-up must still free its nameplate, and a silent server must not hold it long.
  Result<> Close(std::string mood);

  // A command whose members follow "type" and "id" in the order they are added.
  static Command NewCommand(std::string_view type);
  // Sends one command (its id filled in) and waits for its acknowledgement; *sent tells whether
  // the command went out (the server acts on it even when the wait then ends with ctx).
  Result<nlohmann::json> sendAndWait(const Ctx& ctx, Command cmd, bool* sent = nullptr);

  ClientState State() const { return state_.load(); }
  const std::string& SideID() const { return sideID_; }
  std::string Nameplate() const;

  std::string agentString, agentVersion;

 private:
  struct PendingMsg {
    uint32_t id;
    std::string msgType;
    nlohmann::json msg;
  };

  void onMessage(std::string text);
  void onEnd(const zorv::Error& err);
  // Waits for the oldest kept reply of this type; a kept "error" reply fails the wait instead.
  Result<nlohmann::json> readMsg(const Ctx& ctx, std::string_view type);
  Result<> claimNameplate(const Ctx& ctx, const std::string& nameplate, std::string& mailbox);
  Result<> openMailbox(const Ctx& ctx, const std::string& mailbox);
  void releaseNameplate(const Ctx& ctx);
  // A kept ack or error reply of a command whose wait was given up; caller holds sig_->mu.
  bool staleReply(const PendingMsg& m) const;
  void recvMailboxMsgs(Ctx ctx, std::shared_ptr<EventChannel> ch);
  void stopFeeder();
  void fail() { state_.store(ClientState::Error); }
  zorv::Error sendFailed(const zorv::Error& err);

  const std::string url_, appID_, sideID_;
  std::unique_ptr<WebSocket> ws_;
  std::atomic<ClientState> state_{ClientState::Pending};
  std::atomic<uint32_t> pendingMsgIDCntr_{0};
  std::mutex sendCmdMu_;
  std::mutex releaseMu_;

  // Guards everything below; the reader (the WebSocket's I/O thread), the feeder and callers
  // wait on its condition.
  std::shared_ptr<Signal> sig_ = std::make_shared<Signal>();
  std::vector<MailboxEvent> mailboxMsgs_;
  std::deque<PendingMsg> pendingMsgs_;
  std::string mailboxID_;
  std::string nameplate_;  // set once the claim is sent, cleared after its release
  bool releaseSent_ = false;
  std::set<std::string> abandonedIDs_;  // commands sent whose ack was not waited for
  std::optional<zorv::Error> readerErr_;  // why the connection ended
  size_t keptMessages_ = 0, keptBytes_ = 0;  // everything received so far on this connection
  std::chrono::steady_clock::time_point lastHeard_{};  // the server's last message
  bool feederStop_ = false;

  std::shared_ptr<EventChannel> channel_;
  Ctx feederCtx_;
  std::jthread feeder_;
};

}  // namespace zorv::wormhole::magic::rendezvous
