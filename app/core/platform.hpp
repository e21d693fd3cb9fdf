// The system hooks of the graphical mode behind one interface: keep-awake requests, URL-handler
// registrations, opening links and WebDAV shares, console handling. Linux has its own
// implementation; tests install the recording fake.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <QUrl>

#include "base/error.hpp"

namespace zorv::app {

class Platform {
 public:
  virtual ~Platform() = default;
  // Always called on the GUI thread, in the order caffeinate() posted them.
  virtual void keepAwake(bool on) = 0;
  // Whether a handler for the URL scheme is registered with the desktop.
  virtual bool registered(const std::string& scheme) = 0;
  // Starts a program with an argument vector (never a shell) without waiting for it.
  virtual Result<> start(const std::vector<std::string>& argv) = 0;
  // Opens a URL with the system's default handler.
  virtual Result<> openURL(const QUrl& url) = 0;
  virtual bool canCreateSymlinks() = 0;
  virtual void hideConsole() = 0;
  virtual void clearConsole() = 0;
};

// Linux: the desktop's screen-saver inhibit call on the session bus when there is one,
// `xdg-mime` for handler registrations, `xdg-open` (through Qt) for links.
std::shared_ptr<Platform> linuxPlatform();

// Records every call; registered schemes and start failures are set by the test.
class RecordingPlatform : public Platform {
 public:
  void keepAwake(bool on) override;
  bool registered(const std::string& scheme) override;
  Result<> start(const std::vector<std::string>& argv) override;
  Result<> openURL(const QUrl& url) override;
  bool canCreateSymlinks() override { return true; }
  void hideConsole() override;
  void clearConsole() override;

  std::mutex mu;
  std::vector<bool> awakeCalls;                   // true: stay awake, false: release
  std::vector<std::vector<std::string>> started;  // argument vectors
  std::vector<QUrl> opened;
  std::vector<std::string> consoleCalls;
  std::set<std::string> schemes;  // schemes with a handler
  bool failStart = false;
  bool failOpen = false;
};

Platform& platform();
// The hooks by the names the rest of the program uses.
inline bool CanCreateSymlinks() { return platform().canCreateSymlinks(); }
inline bool registered(const std::string& scheme) { return platform().registered(scheme); }
inline void hideConsole() { platform().hideConsole(); }
inline void clearConsole() { platform().clearConsole(); }
// Replaces the process's platform (tests); returns the previous one.
std::shared_ptr<Platform> setPlatform(std::shared_ptr<Platform> p);

// The process-wide keep-awake counter. delta != 0 adds it; 0 resets the count to 0. The system
// is asked to stay awake when the count rises from 0 or less to above 0 and released when it
// falls from above 0 to 0 or less (on the GUI thread). Returns the count after the change.
int caffeinate(int delta);
int keepAwakeCount();

// The Windows network-share path of a WebDAV URL: "\\host@port\DavWWWRoot" (no "@port" without
// a port; the scheme is not part of it).
std::string sharePath(const QUrl& url);
// Opens a WebDAV share in the desktop's file manager, or with remove, drops it again. On Linux
// the share is the dav:// (davs:// for https) address, opened with `xdg-open` and unmounted with
// `gio mount -u`.
Result<> netUse(const QUrl& url, bool remove);

}  // namespace zorv::app
