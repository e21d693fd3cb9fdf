/*
 * Turns the xz-compressed fonts linked into the binary into families Qt can draw with, and hands
 * out their licence texts. A request becomes an entry name; findEntry looks it up, unpack
 * decompresses it in memory, and loadEntry registers the bytes with Qt and remembers the families
 * by name under loadMu. Later requests for the same entry are answered from that map.
 * defaultFontFamilies puts the loaded families into fallback order for a language.
 */
#include "fonts.hpp"

#include <lzma.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <QFontDatabase>

#include "base/log.hpp"
#include "embedded_fonts.hpp"

namespace zorv::app {
namespace {

const EmbeddedFile* findEntry(const std::string& name) {
  for (const auto& f : embeddedFontFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<QByteArray> unpack(const EmbeddedFile& f) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) return std::nullopt;
  QByteArray out;
  // A first guess of three times the packed size, but at least 1 MiB: a 200 KiB entry starts with
  // 1 MiB, a 10 MiB one with 30 MiB.
  out.resize(std::max<qsizetype>(1 << 20, 3 * (f.end - f.begin)));
  strm.next_in = f.begin;
  strm.avail_in = static_cast<size_t>(f.end - f.begin);
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    // With no output room left lzma_code could not go on, so a full buffer doubles first. Resizing
    // may move the data, hence next_out is worked out again from total_out on each round.
    if (strm.total_out == static_cast<uint64_t>(out.size())) out.resize(out.size() * 2);
    strm.next_out = reinterpret_cast<uint8_t*>(out.data()) + strm.total_out;
    strm.avail_out = static_cast<size_t>(out.size()) - strm.total_out;
    ret = lzma_code(&strm, LZMA_FINISH);
  }
  out.resize(static_cast<qsizetype>(strm.total_out));
  lzma_end(&strm);
  // The loop ends on the first code other than LZMA_OK. Just LZMA_STREAM_END means complete data;
  // a truncated or damaged entry gives nullopt, not partial bytes.
  if (ret != LZMA_STREAM_END) {
    LOG_ERROR("unpack {}: xz error {}", f.name, static_cast<int>(ret));
    return std::nullopt;
  }
  return out;
}

std::mutex loadMu;
std::map<std::string, QStringList>& loaded() {
  static std::map<std::string, QStringList> m;
  return m;
}

// Registers one built-in file with Qt once; the font database keeps its own copy of the data.
QStringList loadEntry(const std::string& name) {
  // Held through unpacking and registration, so two threads asking for one face cannot register it
  // twice.
  std::lock_guard lock(loadMu);
  if (auto it = loaded().find(name); it != loaded().end()) return it->second;
  QStringList families;
  if (const EmbeddedFile* f = findEntry(name)) {
    if (auto data = unpack(*f)) {
      int id = QFontDatabase::addApplicationFontFromData(*data);
      if (id >= 0) {
        families = QFontDatabase::applicationFontFamilies(id);
      } else {
        LOG_ERROR("font {} could not be loaded", name);
      }
    }
  }
  // Failures are stored too, as an empty list, so a missing or broken entry is not tried again.
  loaded()[name] = families;
  return families;
}

}  // namespace

std::vector<std::string> fontFolderEntries() {
  std::vector<std::string> names;
  for (const auto& f : embeddedFontFiles()) {
    if (!f.fallback) names.emplace_back(f.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> fontFamilies() {
  std::vector<std::string> out;
  for (const auto& name : fontFolderEntries()) {
    // "NotoSans-Regular.ttf.xz" and "NotoSans-Bold.ttf.xz" both give "NotoSans", listed once.
    auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    std::string family = name.substr(0, dash);
    if (std::find(out.begin(), out.end(), family) == out.end()) out.push_back(family);
  }
  return out;
}

std::optional<QByteArray> unpackFontEntry(const std::string& name) {
  const EmbeddedFile* f = findEntry(name);
  if (!f) return std::nullopt;
  return unpack(*f);
}

std::optional<std::string> fontLicence(const std::string& family) {
  auto data = unpackFontEntry(family + "-OFL.txt.xz");
  if (!data) return std::nullopt;
  return data->toStdString();
}

QStringList loadFontFile(const std::string& family, bool bold) {
  return loadEntry(family + (bold ? "-Bold" : "-Regular") + ".ttf.xz");
}

QStringList defaultFontFamilies(const std::string& language) {
  QStringList chain = loadFontFile("NotoSans", false);
  // Called for the registration alone; its family names do not join the chain.
  loadFontFile("NotoSans", true);
  QStringList cjk = loadFontFile("NotoSansCJK", false);
  // One collection holds the Japanese, Chinese and Korean faces; the language decides which
  // draws the shared Han characters, so Japanese text gets Japanese glyph forms.
  QString first = language == "ja-JP" ? "Noto Sans CJK JP" : "Noto Sans CJK SC";
  if (cjk.contains(first)) chain << first;
  for (const QString& f : cjk) {
    if (!f.contains("Mono") && f != first) chain << f;
  }
  chain << loadEntry("NotoSansSymbols2-Regular.ttf.xz");
  return chain;
}

}  // namespace zorv::app
