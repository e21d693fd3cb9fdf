// The unpacked font cache: unpacking the built-in fonts (Noto Sans CJK alone is 19 MB) costs more
// than the rest of start-up, so each unpacked file is kept in a private folder of the storage
// root under "<digest>-<name>", the XXH3-128 digest of its bytes that the build wrote down. A file is used only after
// its bytes are checked against that key; it is written to a temporary file and renamed, so a
// reader never sees half of one.
#pragma once

#include <optional>
#include <string>

#include <QByteArray>

#include "look/embedded_fonts.hpp"

namespace zorv::app {

// The folder (made 0700 when first needed); empty, the default, keeps fonts in memory only.
void setFontCacheDir(std::string dir);
std::string fontCacheDir();

// f's unpacked bytes from the cache, mapped for the rest of the process, or nothing when the
// cache holds no intact copy (a damaged or foreign one is removed). twin, when given, gets a
// second private mapping of the same bytes, whose header can be rewritten apart from the first's.
std::optional<QByteArray> findInFontCache(const EmbeddedFile& f, std::optional<QByteArray>* twin = nullptr);
// Stores data, which must be f's unpacked bytes, as f's cache file (mode 0600) and removes the
// files of f's earlier builds; false when there is no cache or it fails.
bool storeInFontCache(const EmbeddedFile& f, const QByteArray& data);

}  // namespace zorv::app
