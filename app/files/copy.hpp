// File utilities of the queue adders and of saving files out: a tree copy that hands each file to
// the caller's copy function (so each file can have its own progress row), and a guarded rename.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QUrl>

#include "base/error.hpp"

namespace zorv::app {

// Copies one file: the source URI and the destination path. It may start the copy elsewhere and
// return at once; copyFiles does not wait for it.
using CopyFileFunc = std::function<Result<>(const QUrl& source, const std::string& destination)>;

// What a tree copy passed over below its top: each entry one skipped file or folder, already
// logged. A copy is whole only when nothing was skipped, so a caller must not delete the source
// of a copy that is not whole.
struct CopyReport {
  std::vector<Error> skipped;
  bool whole() const { return skipped.empty(); }
};

// A failure at the top of the tree (making the destination, listing the source folder, the copy of
// a single source file) is the error; failures below are in the report. Empty folders are made.
Result<CopyReport> copyFiles(const QUrl& source, const std::string& destination, const CopyFileFunc& copy);

// "no rename" with ZORV_NO_RENAME set; "destination cannot be inside source directory" for a
// folder moved into itself; otherwise the system's rename (which fails across file systems).
Result<> Rename(const std::string& source, const std::string& destination);

}  // namespace zorv::app
