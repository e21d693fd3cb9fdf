// The JSON records carried in the sealed phases: the generic message with its offer, transit
// hints, application versions and error members.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace zorv::wormhole::magic {

struct TransitHintsV1Hint {
  std::string Hostname;
  int Port = 0;
  double Priority = 0;
  std::string Type;
};

struct TransitHintsV1 {
  std::string Hostname;
  int Port = 0;
  double Priority = 0;
  std::string Type;
  std::optional<std::vector<TransitHintsV1Hint>> Hints;  // null when absent
};

struct TransitMsg {
  std::vector<std::string> Abilities;  // the "type" of each ability
  std::vector<TransitHintsV1> Hints;
};

struct OfferMsg {
  std::optional<std::string> Message;
};

struct GenericMessage {
  std::optional<OfferMsg> Offer;
  std::optional<TransitMsg> Transit;
  bool AppVersions = false;  // written as "app_versions":{}
  std::optional<std::string> Error;
};

nlohmann::ordered_json ToJson(const TransitMsg& m);
nlohmann::ordered_json ToJson(const GenericMessage& m);
// Members this system does not use ("answer", an offer's "file") are ignored; a member of the
// wrong JSON type is refused.
Result<TransitMsg> TransitMsgFromJson(const nlohmann::json& j);
Result<GenericMessage> GenericMessageFromJson(const nlohmann::json& j);

}  // namespace zorv::wormhole::magic
