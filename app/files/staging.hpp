// The staging folder selector and the working-directory lock shared by the send and receive
// drivers and the shutdown.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zorv::app {

using PathParts = std::vector<std::string>;
using StagingFunc = std::function<std::string(const PathParts&)>;

// storageRoot()/send joined with the parts, cleaned. No parts: the staging folder itself.
std::string sendFolder(const PathParts& parts = {});
// The current selector (the send folder unless forward mode put the receive folder in place).
std::string stagingDir(const PathParts& parts = {});
void setStagingDir(StagingFunc fn);

// The error that work cut short by the shutdown ends with.
const Error& shutdownErr();

// The process's working directory is shared: whoever changes it holds this lock (0 free, 1 held).
bool tryLockCd();
void unlockCd();
bool cdLocked();

// Gives the calling thread a working directory of its own and enters folder there: the engine's
// receive writes below its working directory, and the other threads (web server, copies, dialogs)
// keep the process's. Threads the caller starts afterwards share the caller's directory.
Result<> enterFolderOnThisThread(const std::string& folder);

}  // namespace zorv::app
