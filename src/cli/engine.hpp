// What the command line needs of the engine, behind one interface: the real engine in the
// program, a recording one in tests of how flags, variables and saved settings become options.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "zorv/files_info.hpp"
#include "zorv/options.hpp"

namespace zorv::cli {

class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual Result<> Send(const FilesInfo& files) = 0;
  virtual Result<> Receive() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<std::unique_ptr<Transfer>> New(const Options& options) = 0;
  // One relay on one port until it fails or ctx ends.
  virtual Result<> Relay(Ctx ctx, std::string level, std::string host, std::string port,
                         std::string password, std::string banner) = 0;
  // The process-wide proxies of relay connections ("" for none).
  virtual void SetProxies(const std::string& socks5, const std::string& connect) = 0;
};

// The engine the actions use; nullptr restores the real one.
Engine& CurrentEngine();
void SetEngine(std::shared_ptr<Engine> engine);

}  // namespace zorv::cli
