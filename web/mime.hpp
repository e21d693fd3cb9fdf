// Content types: a built-in extension table (the same on every machine) and content sniffing
// after the MIME Sniffing standard's rules for an unknown type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv::web {

// The type for an extension with its dot (".mp4"), case-insensitive; nullopt when unknown.
std::optional<std::string> TypeByExtension(std::string_view ext);
// The type of content from its first bytes (at most 512 are looked at).
std::string SniffContentType(std::string_view data);

}  // namespace zorv::web
