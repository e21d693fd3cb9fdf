/*
 * Collects this machine's addresses and turns them into the choices of a host select.
 * hostSelectOptions puts its fixed first entry before what localIPs finds. localIPs runs the
 * lister kept in the App, or getifaddrs when none is set, and passes the addresses of interfaces
 * that are up through usableIPv4. Only a failed listing leads to localIPByDial; a listing that
 * succeeds with nothing usable gives an empty result.
 */
#include "prefs/host_options.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include <QUrl>

#include "core/app.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "prefs/link_settings.hpp"
#include "net/machine_addrs.hpp"

namespace zorv::app {
namespace {

// What lists the machine's interfaces (tests install their own), kept by the App.
struct ListerSlot {
  std::mutex mu;
  HostInterfaceLister value;
};
ListerSlot& listerSlot() { return zorvApp().part<ListerSlot>(); }

// Any family but IPv4 and IPv6 leaves the zeroed buffer as it is and gives an empty text.
std::string ipText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

Result<std::vector<HostInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Failf("route ip+net: {}", std::strerror(errno));
  std::vector<HostInterface> out;
  // getifaddrs gives an entry per address, so a name can come up again: eth0, lo, eth0 map to
  // indexes 0, 1, 0. Indexes stay good when push_back moves the elements of out, where pointers
  // would not.
  std::map<std::string, size_t> byName;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    auto [it, fresh] = byName.try_emplace(a->ifa_name, out.size());
    if (fresh) out.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0, std::vector<std::string>{}});
    auto& iface = out[it->second];
    // ifa_addr may be null; such an interface stays in the list without addresses.
    if (a->ifa_addr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6))
      iface.addresses->push_back(ipText(a->ifa_addr));
  }
  freeifaddrs(list);
  return out;
}

// The dotted IPv4 text of an address worth offering, or empty.
std::string usableIPv4(const std::string& text) {
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, text.c_str(), &a4) != 1) {
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return "";
    std::memcpy(&a4, &a6.s6_addr[12], 4);
  }
  uint32_t h = ntohl(a4.s_addr);
  if ((h >> 24) == 127) return "";              // loopback
  if ((h >> 16) == 0xA9FE) return "";           // 169.254/16 link-local
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a4, buf, sizeof buf);
  return buf;
}

}  // namespace

void setHostInterfaceLister(HostInterfaceLister lister) {
  auto& slot = listerSlot();
  std::lock_guard lock(slot.mu);
  slot.value = std::move(lister);
}

Result<std::vector<std::string>> localIPs() {
  HostInterfaceLister lister;
  {
    auto& slot = listerSlot();
    std::lock_guard lock(slot.mu);
    // Copied so that the lister runs without the lock; one that calls setHostInterfaceLister would
    // otherwise deadlock.
    lister = slot.value;
  }
  auto ifaces = lister ? lister() : systemInterfaces();
  if (!ifaces) {
    std::string ip = localIPByDial(publicIPService());
    if (ip.empty()) return std::unexpected(ifaces.error());
    return std::vector<std::string>{ip};
  }
  std::vector<std::string> out;
  for (const auto& iface : *ifaces) {
    if (!iface.up) continue;
    if (!iface.addresses) {
      LOG_ERROR("Addrs {}", iface.addresses.error().what());
      continue;
    }
    for (const auto& a : *iface.addresses)
      if (auto ip = usableIPv4(a); !ip.empty()) out.push_back(ip);
  }
  return out;
}

std::string localIPByDial(const std::string& url) {
  if (net::IsPlaceholderService(url)) return "";  // not even a name lookup for a placeholder
  QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid()) {
    LOG_ERROR("localIPByDial: parse \"{}\": {}", url, u.errorString().toStdString());
    return "";
  }
  std::string host = u.host().toStdString();
  if (host.empty()) return "";
  // QUrl gives -1 when the URL names no port.
  std::string port = u.port() >= 0 ? std::to_string(u.port()) : (u.scheme() == "https" ? "443" : "80");
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    LOG_ERROR("localIPByDial: dial {}:{}: {}", host, port, gai_strerror(rc));
    return "";
  }
  std::string out;
  std::string err = "no address";
  for (addrinfo* ai = res; ai && out.empty(); ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      err = std::strerror(errno);
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // The order matters: connect makes the system choose the local address that getsockname then
    // reads.
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0)
      out = ipText(reinterpret_cast<sockaddr*>(&local));
    else
      err = std::strerror(errno);
  }
  freeaddrinfo(res);
  if (out.empty()) LOG_ERROR("localIPByDial: dial {}:{}: {}", host, port, err);
  return out;
}

std::vector<std::string> hostSelectOptions(const std::string& first) {
  std::vector<std::string> out{first};
  if (auto ips = localIPs(); !ips) {
    LOG_ERROR("{}", ips.error().what());
  } else {
    out.insert(out.end(), ips->begin(), ips->end());
  }
  // The size counts first too: "..." with two addresses makes 3 and gets the extra entry, with one
  // address it makes 2 and does not.
  if (first == "..." && out.size() > 2) out.push_back("0.0.0.0");
  return out;
}

}  // namespace zorv::app
