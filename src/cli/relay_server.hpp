// The seam between the relay command and the relay server, so the command's port and banner
// rules can be exercised without a server.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::cli {

class Values;

// One relay on one port until it fails or ctx ends.
Result<> RunRelayServer(Ctx ctx, std::string level, std::string host, std::string port,
                        std::string password, std::string banner);

// The relay command's ports: --ports (or ZORV_PORTS) split at ",", else --transfers ports from
// --port on (0 meaning 9009 and 4).
std::vector<std::string> RelayPorts(const Values& v);

}  // namespace zorv::cli
