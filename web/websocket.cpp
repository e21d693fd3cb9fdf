/*
 * Decides whether an upgrade request's Origin matches its Host, comparing both as lower-case text
 * without the scheme's default port.
 */
#include "web/websocket.hpp"

#include <cctype>

namespace zorv::web {

bool WebSocketSameOrigin(const Request& req) {
  std::string_view origin = req.Header("Origin");
  if (origin.empty()) return true;
  auto sep = origin.find("://");
  // An opaque origin, sent as the word null, ends here.
  if (sep == std::string_view::npos) return false;
  std::string scheme(origin.substr(0, sep));
  std::string authority(origin.substr(sep + 3));
  if (authority.empty() || authority.find_first_of("/?#@") != std::string::npos) return false;
  std::string_view host = req.Header("Host");
  // Browsers leave out the default port in Origin, clients may still send it in Host.
  std::string defaultPort = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  auto lower = [](std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  scheme = lower(scheme);
  std::string a = lower(authority), h = lower(std::string(host));
  if (!defaultPort.empty()) {
    // The colon is part of the suffix, so under https host:443 becomes host while host:8443 keeps
    // its port and must match in full.
    if (h.ends_with(defaultPort)) h.resize(h.size() - defaultPort.size());
    if (a.ends_with(defaultPort)) a.resize(a.size() - defaultPort.size());
  }
  return a == h;
}

}  // namespace zorv::web
