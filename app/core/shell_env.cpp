#include "core/shell_env.hpp"

#include <fcntl.h>

#include "core/app.hpp"
#include "core/app_state.hpp"

namespace zorv::app {
namespace {

bool isSet(const char* name) { return !envValue(name).empty(); }

}  // namespace

void readShellEnv() {
  ShellEnv& e = zorvApp().env();
  e.asMobile = isSet("ZORV_AS_MOBILE");
  e.noDialogs = isSet("ZORV_NO_DIALOGS");
  e.noRename = isSet("ZORV_NO_RENAME");
  e.cdLockWait = isSet("ZORV_CD_LOCK");
  e.debugMode = isSet("ZORV_DEBUG");
  e.envPass = envValue("ZORV_PASS");
  e.envRelay = envValue("ZORV_RELAY");
  e.envRelay6 = envValue("ZORV_RELAY6");
  e.envSocks5 = envValue("SOCKS5_PROXY");
  e.envConnect = envValue("HTTP_PROXY");
  e.envSecret = envValue("ZORV_SECRET");
  e.noConsole = ::fcntl(1, F_GETFD) == -1 && ::fcntl(2, F_GETFD) == -1;
}

const ShellEnv& shellEnv() { return zorvApp().env(); }

bool StringChannel::TrySend(std::string s) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(s));
    wake = waker_;
  }
  if (wake) wake();
  return true;
}

void StringChannel::setWaker(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  waker_ = std::move(fn);
}

std::optional<std::string> StringChannel::TryReceive() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  std::string s = std::move(items_.front());
  items_.pop_front();
  return s;
}

StringChannel& deepLinkChan() { return zorvApp().deepLinks(); }

StringChannel& sharedTextChan() { return zorvApp().sharedText(); }

}  // namespace zorv::app
