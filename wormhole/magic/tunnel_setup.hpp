// Opening a tunnel between two instances over Magic Wormhole: the creator (sending side)
// prepares and then connects, the joiner (receiving side) joins with the same code. Both claim
// the nameplate the code names (or one of five derived from it), agree a key, exchange roles and
// transit relays, open the transit connection and close the mailbox.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "rendezvous.hpp"
#include "transit.hpp"
#include "tunnel/tunnel.hpp"

namespace zorv::wormhole::magic {

// The tunnel's application id: mailbox appid, SPAKE2 identity and transit-key prefix. Distinct
// from the file-transfer appid of other Magic Wormhole programs.
inline constexpr std::string_view kTunnelAppID = "zorv.app/tunnel/v1";
// Used when the settings leave them empty; neutral placeholders that a setting replaces.
inline constexpr std::string_view kDefaultRendezvousURL = "ws://mailbox.invalid:4000/v1";
inline constexpr std::string_view kDefaultTransitRelay = "transit.invalid:4001";

inline constexpr int kDerivedNameplates = 5;
inline constexpr int kMaxCreatorRetries = 3;
inline constexpr std::string_view kBothCreators = "tunnel: both sides are creators";
inline constexpr std::string_view kBothCreatorsGivingUp = "tunnel: both sides are creators, giving up";

// An open tunnel: the stream multiplexer's session over the transit record pipe.
using Tunnel = tunnel::TunnelPtr;

// Starts the multiplexer over the record pipe of a finished set-up; the one place a session is
// made from the pipe.
Result<Tunnel> NewTunnel(std::shared_ptr<CryptorAdapter> pipe);

using ConnectFunc = std::function<Result<Tunnel>()>;

struct PreparedTunnel {
  std::string code;
  ConnectFunc connect;
};

// The settings of one tunnel.
class Client {
 public:
  std::string RendezvousURL;        // empty: the default rendezvous server
  std::string TransitRelayAddress;  // host:port; empty: the default transit relay
  std::string AppID;                // empty: kTunnelAppID
  int PassPhraseComponentLength = 0;
  std::function<bool(const std::string&)> VerifierOk;
  // The creator announces only its transit relay, like a client behind a firewall.
  bool NoListen = false;

  // Creator: returns once a nameplate is claimed; connect then blocks until the tunnel is open.
  // An empty code gets an allocated nameplate and two words.
  Result<PreparedTunnel> PrepareTunnel(const Ctx& ctx, const std::string& code);
  // Joiner: blocks until the tunnel is open.
  Result<std::pair<std::string, Tunnel>> JoinTunnel(const Ctx& ctx, const std::string& code);

  struct Claim {
    std::string nameplate;
    std::unique_ptr<rendezvous::Client> mc;
    std::string side;
  };
  Result<Claim> claimOrAllocateNameplate(const Ctx& ctx, const std::string& code, bool strict);
  Result<std::pair<std::string, Tunnel>> establishTunnel(const Ctx& ctx, Claim claim, const std::string& code, bool isJoiner);

 private:
  Result<> validateRelayAddr() const;
  Result<std::unique_ptr<rendezvous::Client>> newMailboxClient(const Ctx& ctx, std::string& side) const;
  std::string appID() const { return AppID.empty() ? std::string(kTunnelAppID) : AppID; }
  std::string ownRelay() const { return TransitRelayAddress.empty() ? std::string(kDefaultTransitRelay) : TransitRelayAddress; }
};

// Nameplate i has i + 1 digits, from HKDF of the code.
std::vector<std::string> deterministicNameplates(std::string_view code, int count);

struct RoleMsg {
  std::string role;
  std::string relay;
};
// Split at the last "/": relay before it, role after it.
RoleMsg parseRoleMsg(std::string_view msg);
std::string makeRoleMsg(std::string_view role, std::string_view relay);
std::string negotiateRelay(const std::string& own, const std::string& peer, std::string_view ownRole);

}  // namespace zorv::wormhole::magic
