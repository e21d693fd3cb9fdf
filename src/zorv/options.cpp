/*
 * Turns the transfer settings into JSON and back by expanding one list of field names in both
 * directions, so a setting absent from that list is neither saved nor loaded.
 */
#include "zorv/options.hpp"

namespace zorv {
namespace {

#define ZORV_OPTION_FIELDS(X)                                                                   \
  X(IsSender) X(SharedSecret) X(RoomName) X(Debug) X(RelayAddress) X(RelayAddress6) X(RelayPorts) \
  X(RelayPassword) X(Stdout) X(NoPrompt) X(NoMultiplexing) X(DisableLocal) X(OnlyLocal)          \
  X(IgnoreStdin) X(Ask) X(SendingText) X(NoCompress) X(IP) X(Overwrite) X(Curve) X(HashAlgorithm) \
  X(ThrottleUpload) X(ZipFolder) X(TestFlag) X(GitIgnore) X(MulticastAddress) X(ShowQrCode)      \
  X(Exclude) X(Quiet) X(DisableClipboard) X(ExtendedClipboard)

template <class T>
void put(nlohmann::ordered_json& j, const char* key, const T& v) {
  j[key] = v;
}
// Overload resolution prefers this non-template version for string lists, so only they get the
// null treatment.
void put(nlohmann::ordered_json& j, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) {
    j[key] = nullptr;
  } else {
    j[key] = v;
  }
}

template <class T>
void get(const nlohmann::json& j, const char* key, T& v) {
  // On JSON that is not an object the lookup finds nothing, so loading it leaves the defaults in
  // place.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(v);
}

}  // namespace

nlohmann::ordered_json ToJson(const Options& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
#define X(f) put(j, #f, o.f);
  ZORV_OPTION_FIELDS(X)
#undef X
  return j;
}

Options OptionsFromJson(const nlohmann::json& j) {
  Options o;
#define X(f) get(j, #f, o.f);
  ZORV_OPTION_FIELDS(X)
#undef X
  return o;
}

}  // namespace zorv
