// The relay: two clients that cannot reach each other each connect, prove they know the relay
// handshake key and a relay password, and name a room; once a room holds two clients the relay
// copies bytes between them without looking at them. One relay serves one port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::tcp {

// Every time bound of a relay. The defaults are the production values; tests shorten them.
struct Timings {
  // A connection that has not joined a room (or pinged) by then is closed.
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
  // A first client without the configured password waits this long for an authorized partner.
  std::chrono::milliseconds unauthorizedWait{std::chrono::seconds(60)};
  std::chrono::milliseconds keepAlive{std::chrono::seconds(1)};
  // A keep-alive that cannot be written within this deletes the room.
  std::chrono::milliseconds keepAliveWrite{std::chrono::seconds(5)};
  // A piped pair is cut after this long without data in either direction.
  std::chrono::milliseconds pipeIdle{std::chrono::hours(3)};
  std::chrono::milliseconds roomCleanupInterval{std::chrono::minutes(10)};
  std::chrono::milliseconds roomTTL{std::chrono::hours(3)};
  // Time allowed for the start-up dial to our own listener. On a loaded machine (or under a
  // sanitizer) even a dial to loopback can take longer than 100 ms, and a failed check ends the
  // relay: the bound is for a listener nothing can reach, not a measure of speed.
  std::chrono::milliseconds selfCheck{std::chrono::seconds(5)};
};

class Server;
using Option = std::function<Result<>(Server&)>;

// banner replaces "ok" in the greeting; empty keeps "ok".
Option WithBanner(std::string banner);
// One of "info", "error", "warn", "debug", "trace"; else "invalid log level specified: <level>".
Option WithLogLevel(std::string level);
// Binds the relay to ctx: it stops when ctx ends.
Option WithCtx(Ctx ctx);
Option WithTimings(Timings timings);
// Overrides the relay handshake key for this relay only (RelayHandshakeKey() otherwise).
Option WithHandshakeKey(std::string key);
// Called once with the address actually listened on (useful with port "0").
Option WithListening(std::function<void(const std::string& address)> onListening);

// Runs a relay that no outside context stops; returns when it fails.
Result<> Run(std::string debugLevel, std::string host, std::string port, std::string password,
             std::string banner = {});
// Runs a relay until ctx ends; returns after every worker of the relay has finished.
Result<> RunCtx(Ctx ctx, std::string debugLevel, std::string host, std::string port,
                std::string password, std::string banner = {});
// Builds and runs a relay with the given options; blocks until it stops. No error after a normal
// stop. host "" listens on every interface of both families; any other host exactly where asked.
Result<> RunWithOptionsAsync(std::string host, std::string port, std::string password,
                             std::vector<Option> options = {});

// Drops the errors of a normal stop ("context canceled", "context deadline exceeded", "use of
// closed network connection"), passes every other through.
Result<> Ignore(Result<> err);

}  // namespace zorv::tcp
