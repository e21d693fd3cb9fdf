// Folder archives for sending folders as one file: written at deflate level 0 (the transfer
// compresses on its own), unpacked by the receiver with every entry name checked first.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace zorv::utils {

// Absolute paths met while collecting a send list: true = leave out, false = tested and kept.
using IgnoredPaths = std::unordered_map<std::string, bool>;

// Packs the folder source into a new archive at archivePath (which must not exist yet), written
// under a temporary name beside it and renamed once whole. Paths that
// ignored marks true are left out, and so is every path whose lower-cased entry name contains one of
// the exclusions. Fails, and removes the unfinished archive, when any file or folder cannot be read.
Result<> ZipDirectory(const std::string& archivePath, const std::string& source, const IgnoredPaths& ignored,
                      const std::vector<std::string>& exclusions);

// Removes in dir the unfinished archives that a killed ZipDirectory left behind (their writer is
// gone); ZipDirectory calls it for its own folder, a program start for the folders it zips into.
void RemoveStaleZipTemporaries(const std::string& dir);

// Asks whether to overwrite an existing file; returns the answer line. Default: the terminal.
using AskFn = std::function<std::string(const std::string& prompt)>;
// Where unpacking reports each entry and what it skipped. Default: standard error.
using StatusFn = std::function<void(std::string_view text)>;

// Unpacks an archive into dest. Every entry name passes ResolveReceivedPath, and symbolic links,
// devices and encrypted entries are refused, before anything is written. Existing files are
// overwritten only when ask answers "y" or "yes"; an overwritten file is replaced only once the entry
// has been read whole. Fails naming the entries that could not be written.
// Call it only for an archive received whole that the user did not skip.
Result<> UnzipDirectory(const std::string& dest, const std::string& archivePath, const AskFn& ask = {},
                        const StatusFn& status = {});

}  // namespace zorv::utils
