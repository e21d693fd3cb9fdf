// Guards of the graphical mode: a failure that reaches the main thread (an exception out of an
// event handler, std::terminate, a fatal signal) ends the process with status 1, writing "PANIC: "
// and "Stack: " into the debug log file when one is open.
#pragma once

#include <string>
#include <string_view>

namespace zorv::app {

// Creates or truncates the debug log file, readable by its owner only; -1 when it cannot.
int openDebugLog(const std::string& path);
// Installs the terminate handler and the fatal-signal handlers; fd may be -1 (no debug file).
void armCrashGuards(int fd);
// Closes the debug file once the window is gone (the guards then report to standard error only).
void closeDebugLog();

[[noreturn]] void panic(std::string_view what);

}  // namespace zorv::app
