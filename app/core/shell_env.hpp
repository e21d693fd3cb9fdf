// The environment of the graphical mode, read once at start before any other thread exists, and
// the process-wide channels and constants the shell sets up for the tabs.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zorv::app {

struct ShellEnv {
  bool asMobile = false;    // ZORV_AS_MOBILE
  bool noDialogs = false;   // ZORV_NO_DIALOGS
  bool noRename = false;    // ZORV_NO_RENAME
  bool cdLockWait = false;  // ZORV_CD_LOCK
  bool debugMode = false;   // ZORV_DEBUG
  std::string envPass;      // ZORV_PASS
  std::string envRelay;     // ZORV_RELAY
  std::string envRelay6;    // ZORV_RELAY6
  std::string envSocks5;    // SOCKS5_PROXY
  std::string envConnect;   // HTTP_PROXY
  std::string envSecret;    // ZORV_SECRET
  bool noConsole = false;   // neither standard output nor standard error is open
};

// Reads the variables (a variable counts as set when non-empty); the shell calls it once.
void readShellEnv();
const ShellEnv& shellEnv();

// The default relay ports of the graphical mode: base 9009 and the four after it.
inline constexpr const char* kDefaultPorts = "9009,9010,9011,9012,9013";

// Mobile intent flags as the QR panel writes them: all six, and the first two.
inline constexpr const char* kIntentFlagsAll = "0x34808400";
inline constexpr const char* kIntentFlagsNew = "0x30000000";

// A bounded queue of texts that never blocks: a full queue refuses the text.
class StringChannel {
 public:
  explicit StringChannel(size_t capacity) : capacity_(capacity) {}
  bool TrySend(std::string s);
  std::optional<std::string> TryReceive();
  // Runs after every accepted text (outside the lock), so one reader can wait on several queues.
  void setWaker(std::function<void()> fn);

 private:
  size_t capacity_;
  std::function<void()> waker_;
  std::mutex mu_;
  std::deque<std::string> items_;
};

// Incoming share links and text shared into the application (only mobile builds read them).
StringChannel& deepLinkChan();
StringChannel& sharedTextChan();

}  // namespace zorv::app
