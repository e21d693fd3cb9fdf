// The settings of one transfer. Field order is also the key order of the saved option files.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv {

struct Options {
  bool IsSender = false;
  std::string SharedSecret;
  std::string RoomName;
  bool Debug = false;
  std::string RelayAddress;
  std::string RelayAddress6;
  std::vector<std::string> RelayPorts;
  std::string RelayPassword;
  bool Stdout = false;
  bool NoPrompt = false;
  bool NoMultiplexing = false;
  bool DisableLocal = false;
  bool OnlyLocal = false;
  bool IgnoreStdin = false;
  bool Ask = false;
  bool SendingText = false;
  bool NoCompress = false;
  std::string IP;
  bool Overwrite = false;
  std::string Curve;
  std::string HashAlgorithm;
  std::string ThrottleUpload;
  bool ZipFolder = false;
  bool TestFlag = false;
  bool GitIgnore = false;
  std::string MulticastAddress;
  bool ShowQrCode = false;
  std::vector<std::string> Exclude;
  bool Quiet = false;
  bool DisableClipboard = false;
  bool ExtendedClipboard = false;
};

// JSON with the field names as keys, in field order. A null list is written for an empty one,
// as earlier files were written, and read back as empty.
nlohmann::ordered_json ToJson(const Options& o);
// Missing keys keep their defaults; keys of the wrong type are an error.
Options OptionsFromJson(const nlohmann::json& j);

}  // namespace zorv
