// How remembered settings meet the command line: what a run takes from send.json or receive.json
// (only what the command line and its variables left unset) and what it writes back.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/app.hpp"
#include "zorv/files_info.hpp"
#include "zorv/options.hpp"

namespace zorv::cli {

// A relay chosen away from the default leaves only that relay: a non-default IPv4 relay drops
// the IPv6 one, a non-default IPv6 relay alone drops the IPv4 one.
void ChooseRelay(const Values& v, Options& o);
// The flags send and receive both read into the same fields, with the relay chosen as above.
Options SharedOptions(const Values& v);

Result<> LoadSendConfig(const Values& v, Options& o);
// Failures are only logged: the send goes on.
void SaveSendConfig(const Values& v, const Options& o);
// codeGiven: the positional arguments gave the code phrase.
Result<> LoadReceiveConfig(const Values& v, Options& o, bool codeGiven);
Result<> SaveReceiveConfig(const Values& v, const Options& o, const std::string& path);

// The send's ports: --port and --transfers + 1 ports (0 meaning 9009 and 4).
std::vector<std::string> SendPorts(const Values& v);
// --exclude split at ",", trimmed, lower-cased, empty parts dropped.
std::vector<std::string> ExcludeList(const std::string& exclude);
// Drops entries whose lower-cased "folder/name" holds an exclusion and recounts the folders.
void FilterExcluded(FilesInfo& info, const std::vector<std::string>& exclude);

}  // namespace zorv::cli
