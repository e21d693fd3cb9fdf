#include "look/fonts.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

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

uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The family name (name ID 1) of the font whose table directory starts at `face`, in ASCII; empty
// when it cannot be read.
std::string faceFamily(const unsigned char* d, size_t size, size_t face) {
  if (face > size || size - face < 12) return {};
  size_t tables = be16(d + face + 4);
  if ((size - face - 12) / 16 < tables) return {};
  for (size_t t = 0; t < tables; ++t) {
    const unsigned char* rec = d + face + 12 + 16 * t;
    if (std::memcmp(rec, "name", 4) != 0) continue;
    size_t at = be32(rec + 8), len = be32(rec + 12);
    if (at > size || size - at < len || len < 6) return {};
    const unsigned char* name = d + at;
    size_t count = be16(name + 2), strings = be16(name + 4);
    if ((len - 6) / 12 < count || strings > len) return {};
    for (size_t i = 0; i < count; ++i) {
      const unsigned char* r = name + 6 + 12 * i;
      uint16_t platform = be16(r), id = be16(r + 6);
      size_t n = be16(r + 8), off = strings + be16(r + 10);
      if (id != 1 || (platform != 1 && platform != 3) || off > len || len - off < n) continue;
      std::string out;
      // Windows names are UTF-16BE: the families of the built-in fonts are ASCII.
      for (size_t k = platform == 3 ? 1 : 0; k < n; k += platform == 3 ? 2 : 1) out += static_cast<char>(name[off + k]);
      return out;
    }
    return {};
  }
  return {};
}

// A collection (Noto Sans CJK) also holds monospaced faces that no font chain names. Qt registers
// every face of the data it is given, and fontconfig works out each face's character set (65,000
// characters each): the header is rewritten in place to list the other faces only, halving that
// work before the first paint of a CJK language. The faces' tables stay where they are.
void dropMonospacedFaces(unsigned char* d, size_t size) {
  if (size < 12 || std::memcmp(d, "ttcf", 4) != 0) return;
  size_t faces = be32(d + 8);
  if (faces > 256 || (size - 12) / 4 < faces) return;
  std::vector<uint32_t> keep;
  for (size_t i = 0; i < faces; ++i) {
    uint32_t at = be32(d + 12 + 4 * i);
    if (faceFamily(d, size, at).find("Mono") == std::string::npos) keep.push_back(at);
  }
  if (keep.empty() || keep.size() == faces) return;
  // Version 1 of the header: no signature fields after the (now shorter) offset list.
  const unsigned char version[4] = {0, 1, 0, 0};
  std::memcpy(d + 4, version, 4);
  for (int k = 0; k < 4; ++k) d[8 + k] = static_cast<unsigned char>(keep.size() >> (24 - 8 * k));
  for (size_t i = 0; i < keep.size(); ++i)
    for (int k = 0; k < 4; ++k) d[12 + 4 * i + k] = static_cast<unsigned char>(keep[i] >> (24 - 8 * k));
}

// One entry made ready for Qt: its bytes from the font cache, else unpacked (and stored there for
// the next start). Made once, by whichever thread asks first (a worker of loadDefaultFontsLater
// or the GUI thread).
struct PreparedSlot {
  std::once_flag once;
  std::optional<QByteArray> data;
  // The CJK collection's second mapping of its cache file, for its first face alone.
  std::optional<QByteArray> twin;
};

constexpr const char* kCJKEntry = "NotoSansCJK-Regular.ttf.xz";

unsigned char* writable(const QByteArray& bytes) {
  return reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData()));
}

std::mutex preparedMu;
PreparedSlot& preparedSlot(const EmbeddedFile& f) {
  static std::map<std::string, std::unique_ptr<PreparedSlot>, std::less<>> table;
  PreparedSlot* slot = nullptr;
  {
    std::lock_guard lock(preparedMu);
    auto& s = table[std::string(f.name)];
    if (!s) s = std::make_unique<PreparedSlot>();
    slot = s.get();
  }
  std::call_once(slot->once, [&] {
    slot->data = findInFontCache(f, f.name == kCJKEntry ? &slot->twin : nullptr);
    if (!slot->data) {
      slot->data = unpack(f);
      if (slot->data) storeInFontCache(f, *slot->data);
    }
    // The bytes are this slot's alone: unpacked here, or a private writable mapping of the cache
    // file (a write there would copy the whole array, not only the page it touches).
    for (auto* bytes : {&slot->data, &slot->twin})
      if (*bytes) dropMonospacedFaces(writable(**bytes), static_cast<size_t>((*bytes)->size()));
  });
  return *slot;
}

const std::optional<QByteArray>& prepared(const EmbeddedFile& f) { return preparedSlot(f).data; }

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

// A CJK language needs one face of the collection before the first paint, the one its chain names
// first: every face maps the same characters, and working out each one's character set is most of
// the collection's cost. That face is registered alone from the twin mapping, its header rewritten
// to list only it; the whole collection follows after the paint (loadDefaultFontsLater). True
// once it is registered; false without a twin (the file was unpacked this start) or that face.
bool loadFirstCJKFace(const QString& family) {
  std::lock_guard lock(loadMu);
  static int state = 0;  // 0 not tried, 1 registered, 2 not possible
  static QString registered;
  if (state != 0) return state == 1 && registered == family;
  state = 2;
  const EmbeddedFile* f = embeddedFontFile(kCJKEntry);
  const std::optional<QByteArray>* twin = f ? &preparedSlot(*f).twin : nullptr;
  if (!twin || !*twin) return false;
  unsigned char* d = writable(**twin);
  size_t size = static_cast<size_t>((*twin)->size());
  if (size < 16 || std::memcmp(d, "ttcf", 4) != 0) return false;
  size_t faces = be32(d + 8);
  if (faces > 256 || (size - 12) / 4 < faces) return false;
  for (size_t i = 0; i < faces; ++i) {
    uint32_t at = be32(d + 12 + 4 * i);
    if (faceFamily(d, size, at) != family.toStdString()) continue;
    const unsigned char one[4] = {0, 0, 0, 1};
    std::memcpy(d + 8, one, 4);
    std::memmove(d + 12, d + 12 + 4 * i, 4);
    if (QFontDatabase::addApplicationFontFromData(**twin) < 0) return false;
    state = 1;
    registered = family;
    return true;
  }
  return false;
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
  // One collection holds the Japanese, Chinese and Korean faces; the language decides which
  // draws the shared Han characters, so Japanese text gets Japanese glyph forms.
  // Any Japanese tag: a stored language is often the system's bare "ja".
  std::string primary = language.substr(0, language.find_first_of("-_"));
  for (auto& c : primary) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  QString first = primary == "ja" ? "Noto Sans CJK JP" : "Noto Sans CJK SC";
  QStringList cjk = cjkFamilies();
  if (isLoaded(kCJKEntry) || (languageNeedsCJK(language) && !loadFirstCJKFace(first))) cjk = loadEntry(kCJKEntry);
  if (cjk.contains(first)) chain << first;
  for (const QString& f : cjk) {
    if (!f.contains("Mono") && f != first) chain << f;
  }
  chain << loadEntry("NotoSansSymbols2-Regular.ttf.xz");
  return chain;
}

void prepareDefaultFonts(const std::string& language) {
  std::vector<const EmbeddedFile*> files;
  for (const auto& name : defaultChainEntries()) {
    if (name == kCJKEntry && !languageNeedsCJK(language)) continue;
    if (const EmbeddedFile* f = embeddedFontFile(name)) files.push_back(f);
  }
  QThreadPool::globalInstance()->start([files] {
    for (const EmbeddedFile* f : files) prepared(*f);
  });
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
