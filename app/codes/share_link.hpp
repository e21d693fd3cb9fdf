// Share links: one https line whose fragment carries, base64-encoded, the code phrase, the relay
// profile's name, the relay addresses and the ports (never the password or the proxies).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/error.hpp"

class QApplication;
class QPushButton;

namespace zorv::app {

// The link for the first 8 values: each with its line feeds removed and trimmed, joined by line
// feeds, trailing empty ones dropped, as unpadded URL-safe base64 behind shareLinkBase.
std::string toURI(const std::vector<std::string>& values);
// Lines 0-7 of a link (code, profile name, relay, IPv6 relay, ports, then unused ones); "not IO"
// for a text that is not longer than shareLinkBase or does not start with it, a decoding error
// when the payload is neither unpadded URL-safe nor padded standard base64.
using ShareLinkLines = std::array<std::string, 8>;
Result<ShareLinkLines> fromURI(const std::string& text);

// The public IPv4 address in the body of one GET of url (at most 5 s). Errors: the transport's,
// "publicIP: <url>: <status>" for a status other than 200, "publicIP: <url>: not an IP in
// response: <quoted body>". Never on the GUI thread: it waits for the answer.
Result<std::string> publicIP(const std::string& url);

// Builds the share link from the preferences, puts it on the clipboard and returns it. With a
// local relay host set, line 2 names that host (for 0.0.0.0 the first local address), or the
// public address when force-local is off and this machine's relay answers a ping there. Any
// thread; on the GUI thread the look-ups run on a worker while events go on being handled; from
// a worker the clipboard is set later on the GUI thread, without waiting for it.
std::string setClipboard(QApplication* app = nullptr);
// setClipboard for a button: disabled with a busy cursor while the link is made.
std::string copyShareLink(QPushButton* button, QApplication* app = nullptr);

}  // namespace zorv::app
