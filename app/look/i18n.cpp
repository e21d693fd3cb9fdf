/*
 * Turns the English interface texts into the chosen language. The first use builds one constant
 * table, which numbers every English key and holds a dictionary per language whose messages follow
 * the same numbers. A lookup goes from the text to its number, then to a byte range in the current
 * dictionary, and falls back to the text itself. The current printer sits behind a mutex and is
 * replaced whole on a language change, so a worker holding the old one can finish with it.
 * Separate helpers check, match and tidy language tags.
 */
#include "look/i18n.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>

#include <QLocale>

#include "base/text.hpp"
#include "core/app.hpp"
#include "look/translations.hpp"

namespace zorv::app {
namespace {

// layOut puts this byte before each message and Sprint strips it, so both must agree on it.
constexpr char kRawMessage = 0x02;

struct Catalogue {
  std::map<std::string, uint32_t, std::less<>> numbers;  // key -> message number
  std::map<std::string, Dictionary> byTag;               // "ja-JP" -> dictionary
};

// Message i takes the bytes from offsets[i] to offsets[i + 1], so there is one offset more than
// there are texts: "Yes" and "No" give 0, 4, 7. Thanks to the leading byte even an empty text has
// a range that is not empty.
Dictionary layOut(const std::string& name, const std::vector<std::string>& texts) {
  std::string data;
  std::vector<uint32_t> offsets{0};
  for (const auto& t : texts) {
    data += kRawMessage;
    data += t;
    offsets.push_back(static_cast<uint32_t>(data.size()));
  }
  return Dictionary(name, std::move(data), std::move(offsets));
}

std::string tagOf(const std::string& name) {
  std::string tag = name;
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

// Built once from constant data; a malformed table is a build fault, so it ends the process.
const Catalogue& catalogue() {
  static const Catalogue c = [] {
    Catalogue out;
    const auto& keys = catalogueKeys();
    // emplace keeps the first number of a repeated key. The number is also the index into each
    // dictionary's texts, which is why the sizes are compared below.
    for (uint32_t i = 0; i < keys.size(); ++i) out.numbers.emplace(keys[i], i);
    // English is its own translation: the keys serve as the messages.
    out.byTag.emplace("en-US", layOut("en_US", keys));
    for (const auto& t : translations()) {
      if (t.texts.size() != keys.size() || t.name.size() != 5 || t.name[2] != '_') {
        std::fprintf(stderr, "message catalogue: dictionary %s is malformed\n", t.name.c_str());
        std::abort();
      }
      out.byTag.emplace(tagOf(t.name), layOut(t.name, t.texts));
    }
    return out;
  }();
  return c;
}

// The printer of the chosen language, kept by the App; the lock guards its swap.
struct PrinterSlot {
  std::mutex mu;
  std::shared_ptr<const Printer> printer = std::make_shared<Printer>("en-US");
};

}  // namespace

const std::vector<std::string>& catalogueLanguages() {
  static const std::vector<std::string> tags = {"en-US", "ja-JP", "ru-RU", "tr-TR", "zh-CN"};
  return tags;
}

Dictionary::Dictionary(std::string name, std::string data, std::vector<uint32_t> offsets)
    : name_(std::move(name)), data_(std::move(data)), offsets_(std::move(offsets)) {}

std::optional<std::string_view> Dictionary::Lookup(std::string_view key) const {
  const auto& numbers = catalogue().numbers;
  auto it = numbers.find(key);
  // Both ends of the range are needed: with three offsets, number 1 is the last that can be read.
  if (it == numbers.end() || it->second + 1 >= offsets_.size()) return std::nullopt;
  uint32_t from = offsets_[it->second], to = offsets_[it->second + 1];
  // This also keeps the unsigned subtraction below from wrapping round.
  if (to <= from) return std::nullopt;
  return std::string_view(data_).substr(from, to - from);
}

// The pointer stays good until the process ends, because the catalogue is a constant static;
// Printer relies on that.
const Dictionary* dictionaryFor(const std::string& tag) {
  const auto& byTag = catalogue().byTag;
  auto it = byTag.find(tag);
  return it == byTag.end() ? nullptr : &it->second;
}

bool isLanguageTag(const std::string& text) {
  static const std::regex re("^[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*$");
  return std::regex_match(text, re);
}

// Only the language counts, so "zh-TW" also gives "zh-CN". A tag with an underscore, such as
// "ja_JP", fails the syntax check and gives English.
std::string matchLanguage(const std::string& tag) {
  if (!isLanguageTag(tag)) return "en-US";
  QLocale locale(QString::fromStdString(tag));
  switch (locale.language()) {
    case QLocale::Japanese: return "ja-JP";
    case QLocale::Russian: return "ru-RU";
    case QLocale::Turkish: return "tr-TR";
    case QLocale::Chinese: return "zh-CN";
    default: return "en-US";
  }
}

// dict_ is looked up from language_, so language_ must stay declared first in the class.
Printer::Printer(const std::string& tag) : language_(matchLanguage(tag)), dict_(dictionaryFor(language_)) {}

std::string Printer::Sprint(std::string_view text) const {
  if (dict_) {
    if (auto msg = dict_->Lookup(text); msg && msg->front() == kRawMessage) {
      return std::string(msg->substr(1));
    }
  }
  return std::string(text);
}

std::shared_ptr<const Printer> msgPrinter() {
  PrinterSlot& s = zorvApp().part<PrinterSlot>();
  std::lock_guard lock(s.mu);
  return s.printer;
}

void setMsgPrinter(const std::string& tag) {
  // Built before the lock is taken, so readers wait only for the pointer swap.
  auto p = std::make_shared<Printer>(tag);
  PrinterSlot& s = zorvApp().part<PrinterSlot>();
  std::lock_guard lock(s.mu);
  s.printer = std::move(p);
}

namespace {

// Texts asked for that the catalogue does not hold: a user-visible text without translations.
struct Untranslated {
  std::mutex mu;
  std::set<std::string, std::less<>> texts;
};
Untranslated& untranslated() {
  static Untranslated u;
  return u;
}

}  // namespace

std::string lp(std::string_view text) {
  if (!catalogue().numbers.contains(text)) {
    Untranslated& u = untranslated();
    std::lock_guard lock(u.mu);
    // The cap bounds the memory when callers pass texts put together at run time.
    if (u.texts.size() < 100) u.texts.emplace(text);
  }
  return msgPrinter()->Sprint(text);
}

std::vector<std::string> untranslatedTexts() {
  Untranslated& u = untranslated();
  std::lock_guard lock(u.mu);
  return {u.texts.begin(), u.texts.end()};
}
QString lpq(std::string_view text) { return QString::fromStdString(lp(text)); }

std::string& currentLang() { return zorvApp().currentLang(); }

// Splits at "-" or "_" and joins with "-": "zh_hans_cn" gives "zh-Hans-CN". After the first part,
// two characters are upper-cased and four that start with a letter get a capital. The syntax is
// not checked: "en-" stays "en-".
std::string canonicalLanguageTag(const std::string& tag) {
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start <= tag.size()) {
    size_t dash = tag.find_first_of("-_", start);
    std::string part = LowerAscii(tag.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (!first && part.size() == 2) {
      for (auto& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (!first && part.size() == 4 && std::isalpha(static_cast<unsigned char>(part[0]))) {
      part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
    }
    out += (first ? "" : "-") + part;
    first = false;
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  return out;
}

// A language added here also needs a case in matchLanguage, or choosing it shows English.
const std::vector<std::string>& settingsLanguages() {
  static const std::vector<std::string> v = {"en-US", "tr-TR", "ja-JP", "zh-CN", "ru-RU"};
  return v;
}

}  // namespace zorv::app
