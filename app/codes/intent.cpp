/*
 * Turns the fields of an Intent into an "intent:" URI and tries such URIs on the system. The
 * setters and Put methods fill the struct and return it for chaining, String() writes out what is
 * not empty, and idActions sends the result to OpenURL until one is accepted.
 */
#include "codes/intent.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "files/storage.hpp"

namespace zorv::app {

Intent& Intent::PutExtra(const std::string& name, std::string type, std::string value) {
  // Extras is keyed by name, so a second Put of the same name replaces type and value.
  Extras[name] = {std::move(type), std::move(value)};
  return *this;
}
Intent& Intent::PutStringExtra(const std::string& name, std::string value) { return PutExtra(name, "S", std::move(value)); }
Intent& Intent::PutIntExtra(const std::string& name, long long value) { return PutExtra(name, "i", std::to_string(value)); }
Intent& Intent::PutBoolExtra(const std::string& name, bool value) { return PutExtra(name, "B", value ? "true" : "false"); }

std::string Intent::String() const {
  std::vector<std::string> parts;
  auto add = [&](const char* key, const std::string& v) {
    if (!v.empty()) parts.push_back(fmt::format("{}={}", key, v));
  };
  // VIEW is what Android assumes when a URI names no action, so it is left out; an unset action is
  // dropped by add.
  if (Action != "android.intent.action.VIEW") add("action", Action);
  for (const auto& c : Categories) add("category", c);
  add("type", Type);
  add("identifier", Identifier);
  add("launchFlags", Flags);
  add("package", Package);
  add("component", Component);
  add("scheme", Scheme);
  add("sourceBounds", SourceBounds);
  for (const auto& [name, extra] : Extras) {
    static const std::string letters = "SBbcdfils";
    // A type that is not one of these single letters is written as a string extra, "S", to keep
    // the URI parseable.
    bool known = extra.Type.size() == 1 && letters.find(extra.Type[0]) != std::string::npos;
    parts.push_back(fmt::format("{}.{}={}", known ? extra.Type : "S", name, extra.Value));
  }
  if (Selector) parts.push_back("SEL");
  std::string out = "intent:" + Data + "#Intent;";
  for (const auto& p : parts) out += p + ";";
  return out + "end";
}

void idActions(const std::string& package, const std::vector<std::string>& actions) {
  Intent intent;
  // The two flags combine to "0x20800000".
  intent.SetData(package).SetScheme("package").SetFlags(fmt::format("0x{:08X}", 0x20000000u | 0x800000u));
  for (const auto& action : actions) {
    intent.SetAction(action);
    if (OpenURL(intent.String())) {
      LOG_DEBUG("{}", intent.String());
      return;
    }
  }
}

std::string defaultPackage(const std::string& answer) {
  constexpr std::string_view prefix = "default=";
  if (!answer.starts_with(prefix)) return "";
  std::string rest = answer.substr(prefix.size());
  // "default=com.a/.Main" gives "com.a"; with neither separator, find_first_of returns npos and
  // the whole rest is kept.
  return rest.substr(0, rest.find_first_of("/;"));
}

}  // namespace zorv::app
