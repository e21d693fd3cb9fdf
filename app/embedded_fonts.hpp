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
};

// In name order within each kind.
const std::vector<EmbeddedFile>& embeddedFontFiles();

}  // namespace zorv::app
