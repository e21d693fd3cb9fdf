// The server's self-signed TLS: one RSA key per installation, and certificates that depend only
// on that key and the address list, so a browser's exception keeps matching across restarts.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"

namespace zorv::web {

struct TLSConfig {
  std::shared_ptr<boost::asio::ssl::context> ctx;  // one certificate chain, TLS 1.2 at least
  std::string certDer;
};

// Where the key is kept: "webdav-tls-key.pem" in the storage root (or the configuration folder).
std::string TLSKeyPath();
// Loads the key, making and storing a new one (owner-only) when there is none or it cannot be
// read. Runs once; later calls give the first result.
Result<> LoadTLSKey();

Result<std::shared_ptr<TLSConfig>> GenerateTLSConfig(const std::vector<std::string>& addresses);

// The one cached configuration and the address list it was made for.
class TLSCache {
 public:
  Result<> Prepare(const std::vector<std::string>& addresses);
  std::shared_ptr<TLSConfig> Config();
  std::optional<Error> LastError();

 private:
  std::shared_mutex mu_;  // tlsMu: taken after the server lock
  std::shared_ptr<TLSConfig> config_;
  std::vector<std::string> addrs_;
  std::optional<Error> err_;
};

}  // namespace zorv::web
