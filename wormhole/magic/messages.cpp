/*
 * Converts the wormhole message records to JSON and back. Writing goes through ordered_json, so
 * members come out in the order the code adds them; reading checks each member's type and passes
 * the first failure up to the caller. The file-local helpers handle single members and the fields
 * both hint types share, and the message-level functions build on them. Optional fields keep
 * "absent" apart from "present but empty". The functions share no state.
 */
#include "messages.hpp"

#include <cmath>
#include <limits>

namespace zorv::wormhole::magic {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

template <class Hint>
ordered_json hintJson(const Hint& h) {
  return ordered_json{{"hostname", h.Hostname}, {"port", h.Port}, {"priority", h.Priority}, {"type", h.Type}};
}

// Absent and null both give an empty text, so a caller that must tell them from "" checks for the
// member first. The contains test also has to precede j[key], because the const lookup requires
// the key to exist.
Result<std::string> optText(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::string();
  if (!j[key].is_string()) return Failf("json: member {:?} is not a text", key);
  return j[key].get<std::string>();
}

// Only whole numbers from 0 to 65535 pass: 4001 is taken, while 70000, -1, 4001.0 and "4001" are
// refused. An absent or null port reads as 0.
Result<int> optPort(const json& j) {
  if (!j.contains("port") || j["port"].is_null()) return 0;
  const json& p = j["port"];
  if (p.is_number_integer() && p.get<int64_t>() >= 0 && p.get<int64_t>() <= 65535) return static_cast<int>(p.get<int64_t>());
  return Fail("json: member \"port\" is not a port number");
}

Result<double> optPriority(const json& j) {
  if (!j.contains("priority") || j["priority"].is_null()) return 0.0;
  if (!j["priority"].is_number()) return Fail("json: member \"priority\" is not a number");
  return j["priority"].get<double>();
}

// Fills just the four fields both hint types have; a nested "hints" list is left to the caller.
template <class Hint>
Result<Hint> hintFrom(const json& j) {
  if (!j.is_object()) return Fail("json: a transit hint is not an object");
  Hint h;
  h.Hostname = TRY(optText(j, "hostname"));
  h.Port = TRY(optPort(j));
  h.Priority = TRY(optPriority(j));
  h.Type = TRY(optText(j, "type"));
  return h;
}

}  // namespace

ordered_json ToJson(const TransitMsg& m) {
  ordered_json abilities = ordered_json::array();
  for (const auto& a : m.Abilities) abilities.push_back(ordered_json{{"type", a}});
  ordered_json hints = ordered_json::array();
  for (const auto& h : m.Hints) {
    ordered_json j = hintJson(h);
    if (h.Hints) {
      ordered_json inner = ordered_json::array();
      for (const auto& i : *h.Hints) inner.push_back(hintJson(i));
      j["hints"] = inner;
    } else {
      // An unset list is written as null and an empty one as [], so the reader can tell them
      // apart.
      j["hints"] = nullptr;
    }
    hints.push_back(j);
  }
  return ordered_json{{"abilities-v1", abilities}, {"hints-v1", hints}};
}

// Unset members are left out, not written as null. An offer without a text still appears, as
// "offer":{}.
ordered_json ToJson(const GenericMessage& m) {
  ordered_json j = ordered_json::object();
  if (m.Offer) {
    ordered_json offer = ordered_json::object();
    if (m.Offer->Message) offer["message"] = *m.Offer->Message;
    j["offer"] = offer;
  }
  if (m.Transit) j["transit"] = ToJson(*m.Transit);
  if (m.AppVersions) j["app_versions"] = ordered_json::object();
  if (m.Error) j["error"] = *m.Error;
  return j;
}

Result<TransitMsg> TransitMsgFromJson(const json& j) {
  if (!j.is_object()) return Fail("json: transit is not an object");
  TransitMsg m;
  if (j.contains("abilities-v1") && !j["abilities-v1"].is_null()) {
    if (!j["abilities-v1"].is_array()) return Fail("json: abilities-v1 is not a list");
    for (const auto& a : j["abilities-v1"]) {
      if (!a.is_object()) return Fail("json: an ability is not an object");
      // An ability without a "type" is kept as an empty text, not dropped.
      m.Abilities.push_back(TRY(optText(a, "type")));
    }
  }
  if (j.contains("hints-v1") && !j["hints-v1"].is_null()) {
    if (!j["hints-v1"].is_array()) return Fail("json: hints-v1 is not a list");
    for (const auto& h : j["hints-v1"]) {
      TransitHintsV1 hint = TRY(hintFrom<TransitHintsV1>(h));
      if (h.contains("hints") && !h["hints"].is_null()) {
        if (!h["hints"].is_array()) return Fail("json: hints is not a list");
        // Set before the loop so that an empty list still counts as present.
        hint.Hints.emplace();
        for (const auto& i : h["hints"]) hint.Hints->push_back(TRY(hintFrom<TransitHintsV1Hint>(i)));
      }
      m.Hints.push_back(std::move(hint));
    }
  }
  return m;
}

Result<GenericMessage> GenericMessageFromJson(const json& j) {
  if (!j.is_object()) return Fail("json: message is not an object");
  GenericMessage m;
  if (j.contains("offer") && !j["offer"].is_null()) {
    if (!j["offer"].is_object()) return Fail("json: offer is not an object");
    m.Offer.emplace();
    // The null test matters: optText would turn null into "", and the offer would then seem to
    // carry an empty message.
    if (j["offer"].contains("message") && !j["offer"]["message"].is_null()) {
      m.Offer->Message = TRY(optText(j["offer"], "message"));
    }
  }
  if (j.contains("transit") && !j["transit"].is_null()) m.Transit = TRY(TransitMsgFromJson(j["transit"]));
  // Presence alone counts; the value is neither checked nor kept, so even null sets the flag.
  m.AppVersions = j.contains("app_versions");
  // An empty error text still sets Error, so test the optional, not the text.
  if (j.contains("error") && !j["error"].is_null()) m.Error = TRY(optText(j, "error"));
  return m;
}

}  // namespace zorv::wormhole::magic
