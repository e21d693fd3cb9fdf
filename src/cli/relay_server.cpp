/*
 * Each call fails at once with a fixed error; nothing listens.
 */
#include "cli/relay_server.hpp"

namespace zorv::cli {

Result<> RunRelayServer(Ctx, std::string, std::string, std::string, std::string, std::string) {
  return Fail("the relay server is not part of this build yet");
}

}  // namespace zorv::cli
