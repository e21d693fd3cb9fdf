// Temporary files of a transfer: the standard-input file and the marked-files list that names
// what to delete ("zorv-marked-files.txt" in the working folder).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::utils {

// Creates an empty "zorv-stdin-<random>" in the working folder and returns its path.
Result<std::string> RandomFileName();

// Appends path to the marked-files list in the working folder; failures are only logged.
void MarkFileForRemoval(std::string_view path);
// True when the marked-files list in the working folder names path (as it was given) and no
// running process of ours holds the list: path is what an ended run (a killed one) left behind.
// A process that lists a file holds the list until it removes what it listed.
bool LeftByEndedRun(std::string_view path);
// Deletes every listed path, then the list; while another running process holds the list, only
// the paths this process listed, and the list stays. Returns the error of the last deletion.
Result<> RemoveMarkedFiles();

// Removes in dir every "<prefix><pid>" or "<prefix><pid>.<anything>" whose writing process is gone:
// what a write-then-rename left when it was killed. Files of running processes stay.
void RemoveOrphanedTemporaries(const std::string& dir, std::string_view prefix);

}  // namespace zorv::utils
