// The xz-compressed font files and licence texts linked into the binary (see app/CMakeLists.txt).
#pragma once

#include <string_view>
#include <vector>

namespace zorv::app {

struct EmbeddedFile {
  std::string_view name;  // "NotoSans-Regular.ttf.xz"
  const unsigned char* begin;
  const unsigned char* end;
  bool fallback;  // a fallback face, not listed in the font folder
  std::string_view digest;  // XXH3-128 of the unpacked bytes, 32 hex digits: the font cache's key
};

// In name order within each kind.
const std::vector<EmbeddedFile>& embeddedFontFiles();
// The file of that name ("NotoSans-Regular.ttf.xz"), or null.
const EmbeddedFile* embeddedFontFile(std::string_view name);

}  // namespace zorv::app
