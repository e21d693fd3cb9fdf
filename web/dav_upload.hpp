// Puts local files, folder trees and picked documents' streams into a folder of a WebDAV server:
// one PUT per file, one MKCOL per folder, and a callback per file tried. Blocks the calling thread
// (a worker's) for the whole upload; no time limit, certificates not verified.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "web/dav_http.hpp"

namespace zorv::web {

// Called once per file tried with its base name; err is empty on success.
using UploadCallback = std::function<void(const std::string& name, const std::optional<Error>& err)>;

// Escapes one URL path segment: all but the unreserved and sub-delimiter characters, "/" included.
std::string EscapeDavSegment(std::string_view s);
// The folder's scheme and host, and its path joined with the escaped name, cleaned.
DavURL DavTargetURL(const DavURL& folder, std::string_view escapedName);

Result<> uploadToWebDAV(const std::string& localPath, const DavURL& folder, const UploadCallback& cb);
Result<> uploadFileToWebDAV(const std::string& localPath, const DavURL& folder, const UploadCallback& cb);
// The folder's own MKCOL and its entries' paths travel as one segment ("D%2FS%2FF"), which the
// built-in server takes apart again; a server that refuses that form gets each file's error.
Result<> uploadDirToWebDAV(const std::string& localPath, const DavURL& folder, const UploadCallback& cb);
// Only a failure to send counts; the status is not looked at (405 for an existing folder is fine).
Result<> mkcolWebDAV(const DavURL& url);
// A picked document: stream may be null ("nil source"); uri names it.
void uploadFromURC(std::istream* stream, std::string_view uri, const DavURL& folder, const UploadCallback& cb);

}  // namespace zorv::web
