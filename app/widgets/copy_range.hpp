// Moving a file's bytes from one descriptor to another through a ProgressWriter: in the kernel
// where the file systems allow it (no bytes pass through this process), otherwise in blocks.
#pragma once

#include <string>

#include "base/error.hpp"
#include "widgets/progress.hpp"

namespace zorv::app {

// Copies in to out from their current offsets to the end of in. Every chunk first passes the
// writer's cancel and shutdown checks and is then counted on it, as a Write would be.
Result<> copyFileData(int in, int out, const std::string& inName, const std::string& outName, ProgressWriter& w);

// Reads in in blocks of kCopyBlock into w until the end or an error.
Result<> pumpToWriter(int in, const std::string& inName, ProgressWriter& w);

}  // namespace zorv::app
