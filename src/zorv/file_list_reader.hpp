// The receiver's reading of a sender's file list ("fileinfo") in one pass over its text, without
// building the text's tree: a folder of 20,000 files made a tree of 20,000 maps first and took
// a tenth of a second before anything was checked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "zorv/file_info.hpp"

namespace zorv {

struct SenderLists {
  bool filesPresent = false;  // "FilesToTransfer" is there and not null
  std::vector<FileInfo> files;
  std::vector<FileInfo> emptyFolders;
  // Every other member of the list's object, for the typed reads of its flags, counts and names.
  // A value that is itself an object or an array is kept as an empty one of its kind.
  nlohmann::json rest = nlohmann::json::object();
};

// Errors, first of: "invalid character in the file list" (not JSON, or not an object), "bad file
// list" (a list that is neither an array nor null), then the first faulty record of the files and
// then of the empty folders (FileInfoFromJson's texts).
Result<SenderLists> ReadSenderLists(std::span<const uint8_t> text);

}  // namespace zorv
