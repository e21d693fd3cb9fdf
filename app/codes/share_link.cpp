/*
 * Packs the connection settings into a share link and unpacks such a link again. setClipboard
 * gathers the values from the preferences, lets localRelayLine find the address peers should dial,
 * encodes them with toURI and puts the link on the clipboard; fromURI is the reverse. A value is
 * known by its line number alone, so the order in setClipboard must match what readers of fromURI
 * expect. The address look-up waits for the network, which decides the thread it runs on.
 */
#include "codes/share_link.hpp"

#include <regex>
#include <thread>

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "base/log.hpp"
#include "prefs/host_options.hpp"
#include "prefs/link_settings.hpp"
#include "relay/local_relay.hpp"
#include "net/machine_addrs.hpp"
#include "prefs/prefs.hpp"
#include "relay/relay_profiles.hpp"
#include "core/shell_env.hpp"
#include "tcp/client.hpp"
#include "base/text.hpp"

namespace zorv::app {
namespace {

constexpr size_t kLines = 8;
constexpr int kPublicIPLimitMs = 5000;

bool onGuiThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// "1.2.3.4" with every group a decimal 0-255 without a leading zero.
bool isPlainIPv4(const std::string& s) {
  int groups = 0;
  size_t i = 0;
  // The bound includes s.size() so that a trailing dot yields an empty last group: "1.2.3." is
  // refused there.
  while (i <= s.size()) {
    size_t end = s.find('.', i);
    if (end == std::string::npos) end = s.size();
    std::string g = s.substr(i, end - i);
    // The limit of three characters also keeps std::stoi below from overflowing.
    if (g.empty() || g.size() > 3 || (g.size() > 1 && g[0] == '0')) return false;
    for (char c : g)
      if (c < '0' || c > '9') return false;
    if (std::stoi(g) > 255) return false;
    ++groups;
    i = end + 1;
  }
  return groups == 4;
}

std::string quoteBody(const std::string& body) {
  std::string out = "\"";
  for (unsigned char c : body) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Other control bytes become hex, such as "\x1b"; bytes from 0x80 up pass unchanged, which
      // keeps UTF-8 text readable.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string withPort(const std::string& host, const std::string& port) {
  // A colon marks an IPv6 address, which needs brackets: "::1" and "9009" give "[::1]:9009".
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

std::string joinPorts(const std::vector<std::string>& ports) {
  std::string out;
  for (const auto& port : ports) out += (out.empty() ? "" : ",") + port;
  return out;
}

struct LinkLine2 {
  std::string relay;
  std::string ports;
};

// Line 2 (and the ports it goes with) for a served local relay: its host, or the public address
// when the relay answers there. May wait for the network.
LinkLine2 localRelayLine(const std::string& host, const std::string& storedPorts) {
  LOG_DEBUG("host {}", host);
  LinkLine2 out{host, storedPorts};
  auto served = servedRelay();
  // The ports the relay really serves, which the stored text may not be (a single port runs
  // the five defaults).
  if (served && served->host == host) out.ports = joinPorts(served->ports);
  if (host == "0.0.0.0") {
    // No peer can dial "every interface": name one this machine really has.
    if (auto ips = localIPs(); ips && !ips->empty()) out.relay = ips->front();
  }
  // With force-local set, neither the public IP service nor a ping is used.
  if (prefs().get(pref::forceLocal)) return out;
  auto ip = publicIP(publicIPService());
  if (!ip) return out;
  LOG_DEBUG("public IP {}", *ip);
  // The first port stands for the relay: "9009,9010" gives "9009", and a text without a comma is
  // taken whole.
  std::string mainPort = out.ports.substr(0, out.ports.find(','));
  if (mainPort.empty()) mainPort = "9009";
  // A public address alone does not show that peers get through to the relay. If the ping fails,
  // the local address stays in the link.
  if (auto r = tcp::PingServer(withPort(*ip, mainPort)); !r) {
    LOG_DEBUG("could not ping: {}", r.error().what());
    return out;
  }
  LOG_INFO("zorv IP {}", *ip);
  out.relay = *ip;
  return out;
}

// From a worker the text is handed to the GUI thread without waiting: a transfer monitor must not
// stand still while the window is busy (the link is returned to it all the same).
void putOnClipboard(const std::string& link) {
  // Holds its own copy of the link, since on a worker it runs after this function has returned.
  auto set = [link] { QGuiApplication::clipboard()->setText(QString::fromStdString(link)); };
  if (onGuiThread())
    set();
  else
    runOnMain(set);
}

}  // namespace

std::string toURI(const std::vector<std::string>& values) {
  std::string text;
  for (size_t i = 0; i < values.size() && i < kLines; ++i) {
    std::string v = values[i];
    // A line feed inside a value would shift the values after it by one line. Empty values in the
    // middle keep their line for the same reason: {"a", "", "b", ""} becomes "a", an empty line
    // and "b".
    std::erase(v, '\n');
    text += std::string(TrimSpace(v)) + "\n";
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  QByteArray payload = QByteArray::fromStdString(text).toBase64(QByteArray::Base64UrlEncoding |
                                                                 QByteArray::OmitTrailingEquals);
  return shareLinkBase + payload.toStdString();
}

Result<ShareLinkLines> fromURI(const std::string& raw) {
  std::string text(TrimSpace(raw));
  if (text.size() <= shareLinkBase.size() || !text.starts_with(shareLinkBase)) return Fail("not IO");
  QByteArray payload = QByteArray::fromStdString(text.substr(shareLinkBase.size()));
  auto url = QByteArray::fromBase64Encoding(payload, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
                                                         QByteArray::AbortOnBase64DecodingErrors);
  QByteArray decoded;
  // Padding or characters outside the URL-safe alphabet lead to the standard decoder: "YWI" is
  // read here and "YWI=" below, both as "ab".
  if (url && !payload.contains('=')) {
    decoded = *url;
  } else {
    auto std64 = QByteArray::fromBase64Encoding(payload, QByteArray::Base64Encoding |
                                                             QByteArray::AbortOnBase64DecodingErrors);
    // The length is checked separately because Qt's decoder accepts standard base64 without its
    // padding.
    if (!std64 || payload.size() % 4 != 0) return Fail("illegal base64 data");
    decoded = *std64;
  }
  std::string s = decoded.toStdString();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  ShareLinkLines lines;
  size_t start = 0;
  // Lines the payload lacks stay empty strings, and those after the eighth are ignored.
  for (size_t i = 0; i < kLines && start <= s.size(); ++i) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    lines[i] = s.substr(start, end - start);
    start = end + 1;
  }
  return lines;
}

Result<std::string> publicIP(const std::string& url) {
  if (net::IsPlaceholderService(url)) return Failf("publicIP: {} is a placeholder, not asked", url);
  QNetworkAccessManager manager;
  QNetworkRequest request(QUrl(QString::fromStdString(url)));
  request.setTransferTimeout(kPublicIPLimitMs);
  // Declared after the manager, so it is destroyed first; the manager is its parent and would
  // otherwise delete it as well.
  std::unique_ptr<QNetworkReply> reply(manager.get(request));
  QEventLoop loop;
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // A reply that has already finished sends no further signal, and the loop would not end.
  if (!reply->isFinished()) loop.exec();
  QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Without a status code no HTTP answer arrived, so the transport's error is reported.
  if (!status.isValid()) return Failf("Get \"{}\": {}", url, reply->errorString().toStdString());
  if (status.toInt() != 200) {
    std::string reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toStdString();
    return Failf("publicIP: {}: {} {}", url, status.toInt(), reason);
  }
  std::string body = reply->readAll().toStdString();
  static const std::regex quad(R"((?:25[0-5]|2[0-4]\d|1?\d?\d)(?:\.(?:25[0-5]|2[0-4]\d|1?\d?\d)){3})");
  std::smatch m;
  std::string ip;
  if (std::regex_search(body, m, quad)) ip = std::string(TrimSpace(m.str()));
  if (ip.empty() || !isPlainIPv4(ip)) return Failf("publicIP: {}: not an IP in response: {}", url, quoteBody(body));
  return ip;
}

std::string setClipboard(QApplication* app) {
  Preferences& p = prefs();
  std::string code = p.get(pref::secret);
  std::string name = p.get(pref::newRelay);
  if (name.empty()) name = relayName(app);
  LinkLine2 line2{p.get(pref::relayAddress), p.get(pref::relayPorts)};
  std::string host = p.get(pref::host);
  // "..." counts as no host set, like an empty value; the stored relay address and ports then go
  // into the link.
  if (!host.empty() && host != "...") {
    if (onGuiThread()) {
      // The look-ups take seconds: the window keeps answering while a worker waits for them.
      bool done = false;
      QEventLoop loop;
      // The captured references stay valid because the worker is declared last and its destructor
      // joins it before loop and done go away. line2 is not read here again until after that join.
      std::jthread worker([&] {
        line2 = localRelayLine(host, line2.ports);
        postQueued(&loop, [&] {
          done = true;
          loop.quit();
        });
      });
      if (!done) loop.exec();
    } else {
      line2 = localRelayLine(host, line2.ports);
    }
  }
  std::string link = toURI({code, name, line2.relay, p.get(pref::relay6), line2.ports});
  putOnClipboard(link);
  return link;
}

std::string copyShareLink(QPushButton* button, QApplication* app) {
  // Tracked because setClipboard may handle events while it waits, and the button can be deleted
  // in that time.
  QPointer<QPushButton> guard(button);
  if (guard) {
    guard->setEnabled(false);
    guard->setCursor(Qt::BusyCursor);
  }
  std::string link = setClipboard(app);
  if (guard) {
    guard->setEnabled(true);
    guard->unsetCursor();
  }
  return link;
}

}  // namespace zorv::app
