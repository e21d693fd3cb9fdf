#include "core/platform.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <fmt/ranges.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "base/log.hpp"

namespace zorv::app {
namespace {

std::atomic<int> keepAwakeCounter{0};

// The system hooks, kept by the App; tests install their own.
struct PlatformSlot {
  std::mutex mu;
  std::shared_ptr<Platform> value = linuxPlatform();
};
PlatformSlot& platformSlot() { return zorvApp().part<PlatformSlot>(); }

bool plainScheme(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

class LinuxPlatform : public Platform {
 public:
  void keepAwake(bool on) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusInterface saver("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                         "org.freedesktop.ScreenSaver", bus);
    if (!saver.isValid()) return;
    if (on && cookie_ == 0) {
      QDBusReply<uint> reply = saver.call("Inhibit", QStringLiteral("zorv"), QStringLiteral("transfer running"));
      if (reply.isValid()) {
        cookie_ = reply.value();
      } else {
        LOG_DEBUG("keep-awake: {}", reply.error().message().toStdString());
      }
    } else if (!on && cookie_ != 0) {
      saver.call("UnInhibit", cookie_);
      cookie_ = 0;
    }
  }

  bool registered(const std::string& scheme) override {
    if (!plainScheme(scheme)) return false;
    QString xdgMime = QStandardPaths::findExecutable("xdg-mime");
    if (xdgMime.isEmpty()) return false;
    QProcess p;
    p.start(xdgMime, {"query", "default", QString::fromStdString("x-scheme-handler/" + scheme)});
    if (!p.waitForFinished(5000)) {
      p.kill();
      p.waitForFinished();
      return false;
    }
    return p.exitCode() == 0 && !p.readAllStandardOutput().trimmed().isEmpty();
  }

  Result<> start(const std::vector<std::string>& argv) override {
    if (argv.empty()) return Fail("no program");
    QStringList args;
    for (size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
    if (!QProcess::startDetached(QString::fromStdString(argv[0]), args)) {
      return Failf("exec: \"{}\": could not be started", argv[0]);
    }
    return Ok();
  }

  Result<> openURL(const QUrl& url) override {
    if (!QDesktopServices::openUrl(url)) return Failf("open {}: no handler", url.toString().toStdString());
    return Ok();
  }

  bool canCreateSymlinks() override { return true; }
  void hideConsole() override {}
  void clearConsole() override {
    if (::isatty(STDOUT_FILENO)) {
      std::fputs("\x1b[H\x1b[2J", stdout);
      std::fflush(stdout);
    }
  }

 private:
  uint cookie_ = 0;
};

}  // namespace

std::shared_ptr<Platform> linuxPlatform() { return std::make_shared<LinuxPlatform>(); }

void RecordingPlatform::keepAwake(bool on) {
  std::lock_guard lock(mu);
  awakeCalls.push_back(on);
}

bool RecordingPlatform::registered(const std::string& scheme) {
  std::lock_guard lock(mu);
  return schemes.count(scheme) > 0;
}

Result<> RecordingPlatform::start(const std::vector<std::string>& argv) {
  std::lock_guard lock(mu);
  if (failStart) return Fail("exec: not started");
  started.push_back(argv);
  return Ok();
}

Result<> RecordingPlatform::openURL(const QUrl& url) {
  std::lock_guard lock(mu);
  if (failOpen) return Fail("open: no handler");
  opened.push_back(url);
  return Ok();
}

void RecordingPlatform::hideConsole() {
  std::lock_guard lock(mu);
  consoleCalls.push_back("hide");
}

void RecordingPlatform::clearConsole() {
  std::lock_guard lock(mu);
  consoleCalls.push_back("clear");
}

Platform& platform() {
  auto& slot = platformSlot();
  std::lock_guard lock(slot.mu);
  return *slot.value;
}

std::shared_ptr<Platform> setPlatform(std::shared_ptr<Platform> p) {
  auto& slot = platformSlot();
  std::lock_guard lock(slot.mu);
  return std::exchange(slot.value, std::move(p));
}

int caffeinate(int delta) {
  int before = 0, after = 0;
  if (delta != 0) {
    after = keepAwakeCounter.fetch_add(delta) + delta;
    before = after - delta;
  } else {
    before = keepAwakeCounter.exchange(0);
  }
  if (before <= 0 && after > 0) {
    runOnMain([] { platform().keepAwake(true); });
  } else if (before > 0 && after <= 0) {
    runOnMain([] { platform().keepAwake(false); });
  }
  return after;
}

int keepAwakeCount() { return keepAwakeCounter.load(); }

std::string sharePath(const QUrl& url) {
  std::string host = url.host(QUrl::FullyEncoded).toStdString();
  if (url.host().contains(':')) host = "[" + host + "]";
  std::string port = url.port() >= 0 ? "@" + std::to_string(url.port()) : "";
  return "\\\\" + host + port + "\\DavWWWRoot";
}

Result<> netUse(const QUrl& url, bool remove) {
  std::string host = url.host(QUrl::FullyEncoded).toStdString();
  std::string scheme = url.scheme().toStdString();
  std::string shown = url.port() >= 0 ? fmt::format("{}://{}:{}", scheme, host, url.port())
                                      : fmt::format("{}://{}", scheme, host);
  LOG_DEBUG("WebDAV URL: {}", shown);
  // The desktop's file managers reach WebDAV shares through dav:// and davs:// addresses.
  QUrl share = url;
  share.setScheme(url.scheme() == "https" ? "davs" : "dav");
  share.setUserInfo({});
  std::string address = share.toString(QUrl::FullyEncoded).toStdString();
  std::vector<std::string> argv = remove ? std::vector<std::string>{"gio", "mount", "-u", address}
                                         : std::vector<std::string>{"xdg-open", address};
  LOG_DEBUG("{} {}", argv[0], fmt::join(argv.begin() + 1, argv.end(), " "));
  return platform().start(argv);
}

}  // namespace zorv::app
