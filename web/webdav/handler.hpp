// The WebDAV request handler: RFC 4918 classes 1 and 2 over a FileSystem, with locks and dead
// properties kept in memory for the life of the handler.
#pragma once

#include <functional>
#include <memory>

#include "web/http.hpp"

namespace zorv::web::dav {

// Called after each request with the request and, when it failed, the error.
using RequestLogger = std::function<void(const Request&, const Error*)>;

std::unique_ptr<Handler> NewHandler(std::shared_ptr<FileSystem> fs, RequestLogger logger);

}  // namespace zorv::web::dav
