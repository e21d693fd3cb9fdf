// The message catalogue: the English texts with their Japanese, Russian, Turkish and Chinese
// translations, looked up by the English text. A text that is no key comes back unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <fmt/format.h>

namespace zorv::app {

// The keys in message-number order, and the language tags ("en-US" first, the fallback).
const std::vector<std::string>& catalogueKeys();
const std::vector<std::string>& catalogueLanguages();

// One language: all messages in one string with a table of offsets; each message is one byte
// 0x02 (a raw text without placeholders) followed by its UTF-8 text.
class Dictionary {
 public:
  Dictionary(std::string name, std::string data, std::vector<uint32_t> offsets);
  const std::string& name() const { return name_; }  // "ja_JP"
  // The message bytes of a key, or nothing for an unknown key or an empty range.
  std::optional<std::string_view> Lookup(std::string_view key) const;

 private:
  std::string name_;
  std::string data_;
  std::vector<uint32_t> offsets_;
};

// The dictionary of one of the five tags ("ja-JP"); nullptr for any other text.
const Dictionary* dictionaryFor(const std::string& tag);

// The catalogue language for a language tag by the usual matching rules (a regional variant or
// a relative picks its language); "en-US" when none matches.
std::string matchLanguage(const std::string& tag);
// BCP 47 syntax: letters of 2-8 for the language, then subtags of 1-8 letters or digits.
bool isLanguageTag(const std::string& text);

class Printer {
 public:
  explicit Printer(const std::string& tag);
  const std::string& language() const { return language_; }
  // The translation of a key; any other text unchanged (never used as a format).
  std::string Sprint(std::string_view text) const;

 private:
  std::string language_;
  const Dictionary* dict_;
};

// The printer of the chosen language (English until one is set). Any thread: a language change
// swaps the printer while workers may still be translating with the old one.
std::shared_ptr<const Printer> msgPrinter();
void setMsgPrinter(const std::string& tag);
std::string lp(std::string_view text);
QString lpq(std::string_view text);  // lp as a QString
// lp of a key with "{}" placeholders, filled in order (a translation keeps them all).
template <typename... Args>
std::string lpf(std::string_view key, Args&&... args) {
  return fmt::format(fmt::runtime(lp(key)), std::forward<Args>(args)...);
}
template <typename... Args>
QString lpqf(std::string_view key, Args&&... args) {
  return QString::fromStdString(lpf(key, std::forward<Args>(args)...));
}
// The texts given to lp that are no keys, since the start (at most 100): each is a text the user
// sees in English whatever the language.
std::vector<std::string> untranslatedTexts();

// The active interface language; set at start from the `lang` preference and by the Settings
// tab's language select. GUI thread.
std::string& currentLang();
// "en-us" -> "en-US", "zh-hans-cn" -> "zh-Hans-CN": the canonical case of a language tag.
std::string canonicalLanguageTag(const std::string& tag);
// The interface languages the Settings tab offers, in its order.
const std::vector<std::string>& settingsLanguages();

}  // namespace zorv::app
