// The Log tab: a level switch ("debug" on, "error" off), a wrap switch, the export of the full
// log, and the sink's coloured view.
#pragma once

#include <string>

namespace zorv::app {

inline constexpr const char* kDebugLogFile = "zorvdebuglog.txt";

// The stored level name, the preference `debug-level`.
std::string debugString();

}  // namespace zorv::app
