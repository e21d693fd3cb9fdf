#include "look/fonts.hpp"

#include <lzma.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <QCoreApplication>
#include <QFontDatabase>
#include <QThreadPool>

#include "base/log.hpp"
#include "core/app.hpp"
#include "look/embedded_fonts.hpp"
#include "look/font_cache.hpp"

namespace zorv::app {
namespace {

std::optional<QByteArray> unpack(const EmbeddedFile& f) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) return std::nullopt;
  QByteArray out;
  out.resize(std::max<qsizetype>(1 << 20, 3 * (f.end - f.begin)));
  strm.next_in = f.begin;
  strm.avail_in = static_cast<size_t>(f.end - f.begin);
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    if (strm.total_out == static_cast<uint64_t>(out.size())) out.resize(out.size() * 2);
    strm.next_out = reinterpret_cast<uint8_t*>(out.data()) + strm.total_out;
    strm.avail_out = static_cast<size_t>(out.size()) - strm.total_out;
    ret = lzma_code(&strm, LZMA_FINISH);
  }
  out.resize(static_cast<qsizetype>(strm.total_out));
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) {
    LOG_ERROR("unpack {}: xz error {}", f.name, static_cast<int>(ret));
    return std::nullopt;
  }
  return out;
}

// One entry made ready for Qt: its bytes from the font cache, else unpacked (and stored there for
// the next start). Made once, by whichever thread asks first (a worker of loadDefaultFontsLater
// or the GUI thread).
struct PreparedSlot {
  std::once_flag once;
  std::optional<QByteArray> data;
};

std::mutex preparedMu;
const std::optional<QByteArray>& prepared(const EmbeddedFile& f) {
  static std::map<std::string, std::unique_ptr<PreparedSlot>, std::less<>> table;
  PreparedSlot* slot = nullptr;
  {
    std::lock_guard lock(preparedMu);
    auto& s = table[std::string(f.name)];
    if (!s) s = std::make_unique<PreparedSlot>();
    slot = s.get();
  }
  std::call_once(slot->once, [&] {
    slot->data = findInFontCache(f);
    if (slot->data) return;
    slot->data = unpack(f);
    if (slot->data) storeInFontCache(f, *slot->data);
  });
  return slot->data;
}

std::mutex loadMu;
std::map<std::string, QStringList>& loaded() {
  static std::map<std::string, QStringList> m;
  return m;
}

// Registers one built-in file with Qt once (on the GUI thread); the font database keeps a
// reference to the bytes.
QStringList loadEntry(const std::string& name) {
  std::lock_guard lock(loadMu);
  if (auto it = loaded().find(name); it != loaded().end()) return it->second;
  QStringList families;
  if (const EmbeddedFile* f = embeddedFontFile(name)) {
    if (const auto& data = prepared(*f)) {
      int id = QFontDatabase::addApplicationFontFromData(*data);
      if (id >= 0) {
        families = QFontDatabase::applicationFontFamilies(id);
      } else {
        LOG_ERROR("font {} could not be loaded", name);
      }
    }
  }
  loaded()[name] = families;
  return families;
}

bool isLoaded(const std::string& name) {
  std::lock_guard lock(loadMu);
  return loaded().contains(name);
}

constexpr const char* kCJKEntry = "NotoSansCJK-Regular.ttf.xz";
// The entries of the default chain, the CJK face last: it is by far the largest.
const std::vector<std::string>& defaultChainEntries() {
  static const std::vector<std::string> names = {"NotoSans-Regular.ttf.xz", "NotoSans-Bold.ttf.xz",
                                                 "NotoSansSymbols2-Regular.ttf.xz", kCJKEntry};
  return names;
}

// The families of the CJK collection in the order Qt registers them, named before it is loaded so
// that the chain is the same before and after.
const QStringList& cjkFamilies() {
  static const QStringList names = {"Noto Sans CJK JP", "Noto Sans CJK KR", "Noto Sans CJK SC",
                                    "Noto Sans CJK TC", "Noto Sans CJK HK"};
  return names;
}

}  // namespace

const EmbeddedFile* embeddedFontFile(std::string_view name) {
  for (const auto& f : embeddedFontFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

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
    auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    std::string family = name.substr(0, dash);
    if (std::find(out.begin(), out.end(), family) == out.end()) out.push_back(family);
  }
  return out;
}

std::optional<QByteArray> unpackFontEntry(const std::string& name) {
  const EmbeddedFile* f = embeddedFontFile(name);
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

bool languageNeedsCJK(const std::string& language) {
  std::string primary = language.substr(0, language.find_first_of("-_"));
  return primary == "ja" || primary == "zh" || primary == "ko";
}

bool fontEntryLoaded(const std::string& name) { return isLoaded(name); }

QStringList defaultFontFamilies(const std::string& language) {
  QStringList chain = loadFontFile("NotoSans", false);
  loadFontFile("NotoSans", true);
  QStringList cjk = languageNeedsCJK(language) || isLoaded(kCJKEntry) ? loadEntry(kCJKEntry) : cjkFamilies();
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

namespace {
bool defaultsIn = false;  // GUI thread only
}  // namespace

bool defaultFontsLoaded() { return defaultsIn; }

void loadDefaultFontsLater(std::function<void()> loaded) {
  QThreadPool::globalInstance()->start([loaded = std::move(loaded)] {
    for (const auto& name : defaultChainEntries()) {
      if (const EmbeddedFile* f = embeddedFontFile(name)) prepared(*f);
    }
    // The application outlives the pool: its destruction waits for the pool's tasks.
    postQueued(
        qApp,
        [loaded] {
          bool added = false;
          for (const auto& name : defaultChainEntries()) {
            if (isLoaded(name)) continue;
            loadEntry(name);
            added = true;
          }
          if (added && loaded) loaded();
          defaultsIn = true;
          LOG_DEBUG("default fonts loaded");
        });
  });
}

}  // namespace zorv::app
