// One transfer, sending or receiving: the session object that the command line and the graphical
// mode drive. A Client serves one Send or one Receive, once; cancelling it (Cancel, or the end of
// the parent context given to NewCtx) tells the peer "refusing files" when a connection to the peer
// exists and closes every connection, so every blocked read of the transfer wakes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/error_texts.hpp"
#include "base/fd.hpp"
#include "compress/coding_choice.hpp"
#include "zorv/console_bar.hpp"
#include "zorv/current_file.hpp"
#include "zorv/data_workers.hpp"
#include "zorv/file_info.hpp"
#include "zorv/options.hpp"
#include "zorv/received_paths.hpp"
#include "zorv/sender_paths.hpp"
#include "zorv/wire.hpp"

namespace zorv {

namespace comm {
class Comm;
}
class RateLimiter;
class LanPake;
class LandingHash;
class SessionOutcome;

inline constexpr size_t kMaxDataConnections = 15;
inline constexpr std::string_view kKeyExchangeFailed =
    "key exchange failed, most likely because the code phrases differ";

class Client;
using ClientPtr = std::shared_ptr<Client>;

// Command line: a transfer bound to no outside context.
Result<ClientPtr> New(const Options& options);
// Graphical mode: ending parent cancels the transfer (and tells the peer).
Result<ClientPtr> NewCtx(const Ctx& parent, const Options& options);

// Sets the process log level to "debug" when on, else "warn".
void Debug(bool on);

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The sender's whole transfer: hashes the files, shows the code, waits for the receiver on the
  // local relays and the public relay, and runs the session on whichever path it arrives.
  Result<> Send(std::vector<FileInfo> files, std::vector<FileInfo> emptyFolders, int totalFolders);
  // The receiver's whole transfer, on the calling thread.
  Result<> Receive();

  // Ends the transfer; idempotent and safe from any thread.
  void Cancel();

  // Where the transfer's lines, questions and bars go; set before Send or Receive. Without one a
  // Client prints nothing and takes every question's default.
  void SetConsole(ConsolePtr console) { bar_.SetConsole(std::move(console)); }

  // Read by monitors on other threads while the transfer runs.
  bool Step1ChannelSecured() const { return step1_.load(); }
  bool Step2FileInfoTransferred() const { return step2_.load(); }
  bool SuccessfulTransfer() const { return successful_.load(); }
  int FilesToTransferCurrentNum() const { return currentNum_.load(); }
  int64_t TotalSent() const { return totalSent_.load(); }
  // The current file's bytes the receiver holds: those it had before a resume and those sent since.
  int64_t FileBytesDone() const { return fileHad_.load() + totalSent_.load(); }
  // A copy of the file list (names, sizes, hashes as far as known).
  std::vector<FileInfo> FilesToTransfer() const;
  size_t NumFilesToTransfer() const;
  // Sender: every entry has its hash, so hashing is over.
  bool AllFilesHashed() const;
  // Receiver, after Step2FileInfoTransferred: have entry i unpacked at the end as an archive.
  void SetTempFile(size_t index, bool temp);
  // Receiver, before Receive: which entries are unpacked at the end, decided by rule instead of
  // the sender's mark (and any SetTempFile), however soon the transfer ends.
  void SetUnpackRule(std::function<bool(const FileInfo&)> rule);

  // Read by forwarding once the channel is secured.
  bool IsSender() const { return options_.IsSender; }
  std::string RelayAddress() const;
  std::string RoomName() const { return options_.RoomName; }
  std::string RelayPassword() const { return options_.RelayPassword; }
  std::vector<uint8_t> Key() const;
  Options GetOptions() const;

  // Receiver: data chunks written for the current (last) file, and files actually transferred.
  int64_t TotalChunksTransferred() const { return current_.ChunksWritten(); }
  int NumberOfTransferredFiles() const { return numberOfTransferredFiles_.load(); }
  // Receiver: data chunks written in this whole session.
  int64_t ChunksReceived() const { return chunksReceived_.load(); }

 private:
  friend Result<ClientPtr> New(const Options& options);
  friend Result<ClientPtr> NewCtx(const Ctx& parent, const Options& options);
  friend struct ClientTestPeer;
  explicit Client(const Options& options);

  using ConnPtr = std::shared_ptr<comm::Comm>;

  // --- cancellation block
  Result<> ctxErr() const;
  void onCancelled();  // tells the peer (unless the transfer is over), closes every connection
  void finish();       // end of Send/Receive: cancel quietly, join every thread
  void done();         // 1 ms after the end of the context: the stop signal of beacons and discovery
  void SendError();
  void sendErrorText(const std::string& text);
  void fault(const std::string& what);
  void spawn(std::function<void()> fn);
  void guarded(const std::function<void()>& fn);

  // --- connections
  ConnPtr conn(size_t slot) const;
  void setConn(size_t slot, ConnPtr c);
  void closeConns();
  Result<std::vector<uint8_t>> receiveSkippingPing(size_t slot);
  Result<> sendMessage(size_t slot, const SessionMessage& m);

  // --- sender paths
  Result<> sendCollectFiles(std::vector<FileInfo> files);
  Result<> setupLocalRelay();
  void broadcastOnLocalNetwork(bool ipv6);
  Result<> relayPathLoop(ConnPtr c, const std::string& banner, const std::string& externalIP, bool local);
  Result<> transferOverLocalRelay();
  Result<> transferOverPublicRelay();
  void printCode();

  // --- receiver paths
  // The sender's own relay found by LAN discovery (and pinged), until stop ends.
  std::optional<std::string> discoverLocalSender(const Ctx& stop);
  Result<std::vector<std::string>> requestLocalIPs();
  // The error of a receiver whose relay connection ended while it waited for the sender.
  Error lostWhileWaiting(const Error& cause) const;

  // --- session
  Result<> transfer();
  Result<bool> processMessage(const std::vector<uint8_t>& frame);
  // The same for a frame decoded already (with key, the session key when it was decoded).
  Result<bool> processMessage(const Bytes& key, const Result<SessionMessage>& decoded);
  // Sends closes owed close messages, then (when given) then, in one write.
  Result<> sendControl(int closes, const SessionMessage* then);
  // Sender: whether the owed answers to "close-sender" may wait for more to go with them.
  bool answersMayWait() const;
  Result<> updateState();
  Result<> fileLanded(uint64_t request);
  // A data worker has landed the last chunk of request's file: takes the session's turn for it.
  void landedOnWorker(uint64_t request);
  // Handles one control frame (or the read's failure); a value when the session ends with it.
  // With decoded, the frame was decoded already with key.
  std::optional<Result<>> handleFrame(Result<std::vector<uint8_t>> frame, const Bytes* key = nullptr,
                                      const Result<SessionMessage>* decoded = nullptr);
  // Sends an owed close message on its own, when no other message took it along.
  Result<> flushCloseOwed();
  Result<> processPake(const SessionMessage& m);
  void startDataDials();      // dials every data connection in the background, once
  Result<> awaitDataDials();  // their result; the receiver's data workers start on them
  Result<bool> processExternalIP(const SessionMessage& m);
  Result<> endOfSession(Result<> result);

  // --- negotiation
  Result<> updateIfSenderChannelSecured();
  Result<bool> processMessageFileInfo(const SessionMessage& m);
  Result<bool> processRecipientReady(const SessionMessage& m);
  Result<> updateIfRecipientHasFileInfo();
  Result<> recipientFinish();
  void applyPendingTimes();  // the times deferred by a landing's next-file decision
  void makeFolder(const std::string& folder);  // with its parents; remembered as lastMadeFolder_
  // Receiver, after a landing's request: creates the file after the one asked for when it is new
  // (sized, not yet asked for), so that the decision can ask for it at once; discardPrepared
  // removes it again when it is not asked for.
  void prepareNext();
  void discardPrepared();
  // recheck: the current file's path is checked again (it was checked a while ago).
  Result<> recipientGetFileReady(bool whole, bool recheck);
  Result<> recipientInitializeFile(bool whole, bool recheck);  // opens, sizes and resume-scans the current file
  Result<> createEmptyFolder(size_t index);
  Result<> createEmptyFileAndFinish(const FileInfo& f, size_t index);
  std::string localPath(const FileInfo& f) const;

  // --- data plane
  Result<> senderStartFile();
  void sendData(size_t worker, std::shared_ptr<struct SendFileState> st, bool onSessionThread = false);
  // Sender, before the session thread waits for the next request: reads and seals the one chunk
  // of the file after the last one asked for, when it is that small, so that its request is
  // answered without touching the file.
  void senderPrepareNext();
  // The payload of a chunk read at head (its offset, then its bytes: len in all), coded or stored
  // as the link calls for, in place or in packed.
  std::span<const uint8_t> packChunk(uint8_t* head, size_t len, Bytes& packed);
  void receiveData(size_t worker);
  // Sender: ends the transfer as stalled when a connection holds data that the relay has taken
  // none of for as long as a receiver waits for a chunk's payload. Runs until the transfer ends.
  void watchSendQueues();
  void joinFileWorkers();

  // --- progress
  void setBar(const FileInfo& f);
  Console& console() const { return bar_.console(); }
  std::optional<Error> faultError() const;

  Options options_;  // RelayAddress and RelayPorts change under pubMu_ (paths write, monitors read)
  mutable std::mutex pubMu_;
  std::function<bool(const FileInfo&)> unpackRule_;  // under pubMu_
  std::vector<uint8_t> key_;
  std::vector<FileInfo> files_;
  std::vector<FileInfo> emptyFolders_;

  std::unique_ptr<LanPake> pake_;  // receiver's session key exchange (role 0), made by New
  std::string externalIP_;
  std::string externalIPConnected_;

  std::atomic<bool> step1_{false}, step2_{false}, step3_{false}, step4_{false}, successful_{false};
  // Sender: the path whose receiver said "handshake" first runs the session; the paths' results.
  std::shared_ptr<SenderPaths> paths_ = std::make_shared<SenderPaths>();
  std::string localRelayPort_;  // sender: main port of our own relays, fixed before the paths start
  int totalNumberOfContents_ = 0;
  int totalNumberFolders_ = 0;
  std::atomic<int> currentNum_{0};
  std::set<int> filesHasFinished_;
  std::set<int> filesSentWhole_;    // receiver: requested whole in this session
  std::set<int> filesResumed_;      // receiver: resumed in this session
  std::set<std::string> pathsWritten_;  // receiver: files this transfer created or wrote into
  ReceivedPathCheck receivedPaths_;     // receiver: the check of every path before it is written
  std::vector<std::string> filesLeftDiffering_;  // receiver: written into, still different, kept
  std::vector<std::string> filesLeftIncomplete_;  // receiver: partial, its resume declined

  CurrentFile current_;  // the file being moved, its request, and the lock of the data workers
  std::string lastFolder_;
  std::string lastMadeFolder_;  // receiver: the folder of the last file prepared, made then
  // Receiver, session turn: the times of files passed over, set once the next request is out.
  bool deferTimes_ = false;
  std::vector<std::pair<std::string, FileTime>> pendingTimes_;
  struct PreparedFile {
    int index = -1;
    int fd = -1;
    std::string path;
    int64_t size = 0;
    std::unique_ptr<LandingHash> hash;
  };
  std::optional<PreparedFile> prepared_;  // receiver, session turn
  struct PreparedChunk {
    int index = -1;
    int64_t size = 0;
    Bytes sealed;
  };
  std::optional<PreparedChunk> preparedChunk_;  // sender, session thread
  int lastRequested_ = -1;                      // sender, session thread
  std::atomic<int64_t> totalSent_{0};
  std::atomic<int64_t> fileHad_{0};  // of the current file, already there before this session
  std::atomic<int64_t> chunksReceived_{0};
  // The session's turn: every step of the session (a control frame handled, a landed file's next
  // request) runs under it, on whichever thread has the step to take.
  std::mutex sessionMu_;
  std::shared_ptr<SessionOutcome> outcome_;  // receiver: set before the data workers start
  int closeRecipientsOwed_ = 0;               // receiver, session turn: answers still to come
  bool finishSent_ = false;                   // receiver, session turn: "finished" has gone out
  // Close messages owed and not yet sent; the next control message takes them along in the same
  // write. Receiver: the landed file's "close-sender" (0 or 1). Sender: answers ("close-recipient")
  // to "close-sender", held until the chunk of a request that came with it is out, and held
  // further, up to kMaxAnswersWaiting, for a receiver that asks ahead (one that sent a request
  // along with its "close-sender", so it does not wait for the answer).
  std::atomic<int> closesOwed_{0};
  bool closeAlong_ = false;        // sender, session thread: a frame came with the last "close-sender"
  bool receiverAsksAhead_ = false;  // sender, session thread
  static constexpr int kMaxAnswersWaiting = 64;
  // Close messages sealed while this side waited anyway (each with a nonce of its own), taken by
  // the next sendControl: sealing 64 held answers at once sat between a chunk and the next request.
  std::mutex closesSealedMu_;
  std::vector<Bytes> closesSealed_;
  void sealClosesAhead(int count);
  SessionMessage closeMessage() const;  // this side's close message: "close-sender" or "close-recipient"
  std::unique_ptr<RateLimiter> limiter_;

  mutable std::mutex connMu_;
  std::array<ConnPtr, 16> conn_;
  size_t numData_ = 0;
  std::shared_ptr<struct DataDials> dataDials_;  // session thread only

  ConsoleBar bar_{QuietConsole()};
  std::atomic<int> numfinished_{0};
  std::atomic<int> numberOfTransferredFiles_{0};

  // cancellation
  Ctx ctx_;
  Ctx stopCtx_;  // ends 1 ms after ctx_: stop signal of beacons and discovery
  bool gui_ = false;
  std::atomic<bool> quietCancel_{false};  // the transfer is over: cancelling must not tell the peer
  std::atomic<bool> cancelLogged_{false};
  mutable std::mutex faultMu_;
  std::optional<Error> faultErr_;  // the first worker fault: the real cause of the cancellation
  uint64_t cancelCallback_ = 0;
  std::once_flag doneOnce_;
  std::mutex threadsMu_;
  std::vector<std::jthread> threads_;      // paths, relays, beacons, receiving workers, done
  compress::CodingChoice coding_;           // sender: chunks coded or stored, for the whole session
  DataWorkers fileWorkers_;                // sender's workers, one per data connection
};

}  // namespace zorv
