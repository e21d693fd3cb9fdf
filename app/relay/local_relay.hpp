// The relay this program serves on one of the machine's addresses, chosen in the host row of
// Settings. Its state is process-wide: a window rebuild adopts the running relay.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

class QApplication;
class QWidget;

namespace zorv::app {

class Select;

// The ports a relay started with this text serves: the text split at ",", or the five default
// ports when it is empty or names fewer than two. The first is the main port.
std::vector<std::string> relayPortList(const std::string& ports);

// Runs a relay on host until ctx ends: the data ports first, each listening before the next,
// then the main port with the data ports as banner. A port that cannot listen, or a data port
// that stops serving, ends the whole relay with that error (shown as a toast on window). The log
// level is "debug" while it runs and is given back afterwards unless someone changed it.
Result<> relayRunCtx(Ctx ctx, QWidget* window, const std::string& password, const std::string& host,
                     const std::string& ports);

struct ServedRelay {
  std::string host;
  std::vector<std::string> ports;  // as served
};
// The relay being served, if any. Any thread.
std::optional<ServedRelay> servedRelay();

// The host row's select for a Settings build: options hostSelectOptions("..."), refreshed before
// each opening; shows a relay already served, else selects the stored host (which serves it).
// Also sets hostRecheck.
Select* createHostSelect(QApplication* app, QWidget* window);
// The host handler: "..." stops, an address serves there (only stops while another is served).
void chooseRelayHost(const std::string& value);
// Stops a served relay (no toast when none); tests and shutdown.
void stopLocalRelay();

}  // namespace zorv::app
