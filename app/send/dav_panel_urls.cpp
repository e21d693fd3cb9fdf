/*
 * Builds the link and listening address for a server choice, rewrites the query of a chat link,
 * and holds the chat page address. The first two work on their arguments alone, except that
 * markLocalPeer first asks whether the server is remote. The chat address is shared state of the
 * App, read and replaced only under its mutex.
 */
#include "send/dav_panel_urls.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <QUrl>

#include "core/app.hpp"
#include "webdav/web_services.hpp"
#include "web/path.hpp"

namespace zorv::app {
namespace {

// The chat page last shown, kept by the App.
struct ChatPage {
  std::mutex mu;  // guards url
  std::string url;
};
ChatPage& chatPage() { return zorvApp().part<ChatPage>(); }

// A colon marks an IPv6 host, whose brackets keep its own colons apart from the one before the
// port.
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// application/x-www-form-urlencoded, as query values are read back by the pages.
std::string formEscape(const std::string& s) {
  std::string out = web::PercentEncode(s, " ");
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

std::string formUnescape(const std::string& s) {
  std::string plus = s;
  // Plus signs are replaced before the percent decoding, so an escaped plus survives: "a%2Bb+c"
  // becomes "a+b c".
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return QByteArray::fromPercentEncoding(QByteArray::fromStdString(plus)).toStdString();
}

}  // namespace

DefWeb defWeb(const std::string& scheme, bool tls, const std::string& host, const std::string& port,
              const std::string& path) {
  std::string p = port.empty() ? (tls ? "8443" : "8080") : port;
  DefWeb out;
  out.listen = bracketed(host) + ":" + p;
  out.hostPort = p == "80" ? host : out.listen;
  out.url = scheme + (tls ? "s" : "") + "://" + out.hostPort + path;
  return out;
}

std::string markLocalPeer(const std::string& url) {
  if (davServer().IsRemote()) return url;
  QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid() || u.scheme().isEmpty()) return url;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string query = u.query(QUrl::FullyEncoded).toStdString();
  size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    size_t amp = query.find('&', at);
    std::string item = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string key = formUnescape(item.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : formUnescape(item.substr(eq + 1));
      // An old peer mark is dropped here, so the one added below stays the only one:
      // "b=2&peer=x&a" ends as "a=&b=2&peer=local".
      if (key != "peer") pairs.emplace_back(std::move(key), std::move(value));
    }
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  pairs.emplace_back("peer", "local");
  // The sort is stable, so repeated keys keep the order of their values.
  std::stable_sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string encoded;
  for (auto& [k, v] : pairs) encoded += (encoded.empty() ? "" : "&") + formEscape(k) + "=" + formEscape(v);
  u.setQuery(QString::fromStdString(encoded), QUrl::StrictMode);
  return u.toString(QUrl::FullyEncoded).toStdString();
}

std::string chatPageURL() {
  ChatPage& page = chatPage();
  std::lock_guard lock(page.mu);
  // The copy is made while the lock is still held.
  return page.url;
}

void setChatPageURL(std::string url) {
  ChatPage& page = chatPage();
  std::lock_guard lock(page.mu);
  page.url = std::move(url);
}

}  // namespace zorv::app
