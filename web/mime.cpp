/*
 * Names a content type in two independent ways: by looking an extension up in a fixed table, or by
 * comparing the first bytes with known signatures. The lookup gives nothing for an unknown key, so
 * a caller can fall back to the bytes, which get a type whatever they are. The byte check runs
 * from specific to general: HTML tags, XML, PDF, masked signatures, MP4, and last a scan that
 * tells binary data from plain text. Its tables are constant, so calls share no changing state.
 */
#include "web/mime.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace zorv::web {
namespace {

using namespace std::literals;

// Keys carry their dot and must be in lower case: the lookup lowers the asked extension, not the
// key, and compares the two whole.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".7z", "application/x-7z-compressed"}, {".aac", "audio/aac"}, {".avi", "video/x-msvideo"},
    {".avif", "image/avif"}, {".bmp", "image/bmp"}, {".bz2", "application/x-bzip2"},
    {".css", "text/css; charset=utf-8"}, {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".epub", "application/epub+zip"}, {".flac", "audio/flac"}, {".gif", "image/gif"},
    {".gz", "application/gzip"}, {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"}, {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"}, {".m4a", "audio/mp4"},
    {".m4v", "video/mp4"}, {".md", "text/markdown; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"}, {".mp3", "audio/mpeg"}, {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"}, {".mpg", "video/mpeg"}, {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"}, {".oga", "audio/ogg"}, {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"}, {".opus", "audio/ogg"}, {".otf", "font/otf"}, {".pdf", "application/pdf"},
    {".png", "image/png"}, {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"}, {".rtf", "application/rtf"}, {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"}, {".tif", "image/tiff"}, {".tiff", "image/tiff"}, {".ts", "video/mp2t"},
    {".ttf", "font/ttf"}, {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
    {".wav", "audio/wav"}, {".weba", "audio/webm"}, {".webm", "video/webm"}, {".webp", "image/webp"},
    {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"}, {".xz", "application/x-xz"}, {".zip", "application/zip"},
};

std::string lowerExt(std::string_view s) {
  std::string r(s);
  // The parameter is unsigned because tolower is undefined for a negative value, which a byte from
  // 0x80 up would be where char is signed.
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

// Whitespace bytes of the standard.
bool isWS(uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }
bool isTagTerminator(uint8_t b) { return b == ' ' || b == '>'; }

// A row matches when each data byte, ANDed with its mask byte, equals its pattern byte. Mask and
// pattern must have the same length, and a pattern byte under a 0x00 mask must be 0x00, or the row
// can never match. The sv literals count embedded NUL bytes; "AIFF" and "AVI " are separate
// literals because their A would otherwise be read as one more digit of \x00.
struct MaskedSig {
  std::string_view mask, pattern, type;
  bool skipWS;
};

// Byte patterns with masks, in the standard's order (images, audio/video, fonts, archives).
const MaskedSig kMasked[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-"sv, "application/postscript"sv, false},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv, false},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"sv, false},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/x-icon"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, "image/x-icon"sv, false},
    {"\xFF\xFF"sv, "BM"sv, "image/bmp"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif"sv, false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv, false},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, "video/webm"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF"sv, ".snd\x01"sv, "audio/basic"sv, false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"sv, false},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv, false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"sv, false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, "font/woff"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, "font/woff2"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, "font/otf"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, "font/ttf"sv, false},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, "application/x-gzip"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, "application/zip"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, "application/wasm"sv, false},
};

bool matchMasked(std::string_view d, const MaskedSig& s) {
  size_t i = 0;
  if (s.skipWS) while (i < d.size() && isWS(d[i])) ++i;
  // The whole pattern must fit, masked-out bytes included: data of just FE FF is too short for the
  // four-byte UTF-16 row.
  if (d.size() - i < s.pattern.size()) return false;
  for (size_t k = 0; k < s.pattern.size(); ++k) {
    if ((static_cast<uint8_t>(d[i + k]) & static_cast<uint8_t>(s.mask[k])) != static_cast<uint8_t>(s.pattern[k]))
      return false;
  }
  return true;
}

// "<!DOCTYPE HTML" and friends: case-insensitive, after leading whitespace, ended by a space or '>'.
bool matchHTML(std::string_view d, std::string_view tag) {
  size_t i = 0;
  while (i < d.size() && isWS(d[i])) ++i;
  if (d.size() - i < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    uint8_t b = d[i + k];
    // Clearing bit 0x20 turns 'd' (0x64) into 'D' (0x44). Only places where the tag has a letter
    // are folded, so '<', '!' and the 1 of <H1 must match exactly.
    if (tag[k] >= 'A' && tag[k] <= 'Z') b &= 0xDF;
    if (b != static_cast<uint8_t>(tag[k])) return false;
  }
  // The terminator keeps a short tag from claiming a longer word: <B does not match <BLINK>.
  return isTagTerminator(d[i + tag.size()]);
}

// Reads a leading ftyp box: a big-endian size, the name, then brands of four bytes. One brand
// starting with mp4 is enough; a 24-byte box has them at 8, 16 and 20.
bool matchMP4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = (uint8_t(d[0]) << 24) | (uint8_t(d[1]) << 16) | (uint8_t(d[2]) << 8) | uint8_t(d[3]);
  // The box must lie wholly in the data, which the caller cut to 512 bytes; this also keeps each
  // substr below in range. A size of 0 passes, but the loop then has nothing to look at.
  if (boxSize % 4 != 0 || d.size() < boxSize) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> TypeByExtension(std::string_view ext) {
  std::string e = lowerExt(ext);
  for (auto& [k, v] : kTypes) {
    if (k == e) return std::string(v);
  }
  return std::nullopt;
}

std::string SniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  static constexpr std::string_view kHTMLTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHTMLTags) {
    if (matchHTML(data, tag)) return "text/html; charset=utf-8";
  }
  {
    size_t i = 0;
    while (i < data.size() && isWS(data[i])) ++i;
    // Unlike the tags, this is matched in exact case and needs no terminator.
    if (data.substr(i).starts_with("<?xml")) return "text/xml; charset=utf-8";
  }
  if (data.starts_with("%PDF-")) return "application/pdf";
  // The first matching row wins. The byte order mark rows must come before the binary scan, since
  // UTF-16 text of plain letters is full of 0x00 bytes.
  for (auto& s : kMasked) {
    if (matchMasked(data, s)) return std::string(s.type);
  }
  if (matchMP4(data)) return "video/mp4";
  // Bytes from 0x80 up count as text, which is why b is unsigned; so does escape (0x1B). One
  // binary byte decides, and empty data ends as plain text.
  for (unsigned char b : data) {
    // Binary data bytes of the standard.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace zorv::web
