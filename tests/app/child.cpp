// The child modes of the test binary, each run in a process of its own:
//   --child <type>:<key>...   opens the preference store of the environment's storage root and
//       prints "key=value" per key; types are s (string), b (bool), i (integer) and secret,
//       "absent" marks a key the store lacks;
//   --child-screensaver LOG   serves org.freedesktop.ScreenSaver on the session bus, appending
//       each call to LOG, until it has been released;
//   --child-keepawake LOG     starts that service, then takes and gives back keep-awake holds;
//   --child-totp SECRET UNIX  prints the one-time code phrase of SECRET at that Unix time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

#include "app_test_util.hpp"
#include "core/platform.hpp"
#include "prefs/prefs.hpp"
#include "codes/totp.hpp"

namespace zorv::app::test {

class FakeScreenSaver : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
 public:
  explicit FakeScreenSaver(std::string log) : log_(std::move(log)) {}
 public slots:
  uint Inhibit(const QString& app, const QString& reason) {
    append("Inhibit " + app.toStdString() + " " + reason.toStdString());
    return 42;
  }
  void UnInhibit(uint cookie) {
    append("UnInhibit " + std::to_string(cookie));
    QCoreApplication::quit();
  }

 private:
  void append(const std::string& line) { std::ofstream(log_, std::ios::app) << line << "\n"; }
  std::string log_;
};

namespace {

int screenSaver(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  FakeScreenSaver saver(argv[2]);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/org/freedesktop/ScreenSaver", &saver, QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.ScreenSaver")) {
    std::fprintf(stderr, "cannot serve org.freedesktop.ScreenSaver\n");
    return 1;
  }
  return app.exec();
}

int keepAwake(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QProcess service;
  service.setProcessChannelMode(QProcess::ForwardedChannels);
  service.start(QCoreApplication::applicationFilePath(), {"--child-screensaver", argv[2]});
  auto* bus = QDBusConnection::sessionBus().interface();
  if (!bus || !waitFor([&] { return bus->isServiceRegistered("org.freedesktop.ScreenSaver").value(); })) return 1;
  setPlatform(linuxPlatform());
  caffeinate(1);
  caffeinate(1);
  caffeinate(-1);
  caffeinate(-1);
  if (!waitFor([&] { return service.state() == QProcess::NotRunning; })) return 1;
  return service.exitCode();
}

}  // namespace

int childMain(int argc, char** argv) {
  std::string mode = argv[1];
  if (mode == "--child-screensaver" && argc == 3) return screenSaver(argc, argv);
  if (mode == "--child-keepawake" && argc == 3) return keepAwake(argc, argv);
  if (mode == "--child-totp" && argc == 4) {
    auto phrase = totpSecret(argv[2], std::chrono::system_clock::time_point(std::chrono::seconds(std::atoll(argv[3]))));
    std::printf("%s\n", phrase ? phrase->c_str() : phrase.error().text().c_str());
    return phrase ? 0 : 1;
  }
  Preferences p(storageRoot() + "/" + kPreferencesFile);
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto colon = arg.find(':');
    std::string type = arg.substr(0, colon), key = arg.substr(colon + 1);
    std::string value;
    if (type == "secret") {
      value = p.Secret(key);
    } else if (!p.Has(key)) {
      value = "absent";
    } else if (type == "b") {
      value = p.Bool(key) ? "true" : "false";
    } else if (type == "i") {
      value = std::to_string(p.Int(key));
    } else {
      value = p.String(key);
    }
    std::printf("%s=%s\n", key.c_str(), value.c_str());
  }
  return 0;
}

}  // namespace zorv::app::test

#include "child.moc"
