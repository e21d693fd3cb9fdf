// The message catalogue: every key in every language, the lookup tables, language matching, and
// texts that are no keys coming back unchanged.
#include <set>

#include <gtest/gtest.h>

#include "look/i18n.hpp"

namespace zorv::app {
namespace {

TEST(Catalogue, EveryLanguageHasATextForEveryKey) {
  const auto& keys = catalogueKeys();
  ASSERT_EQ(keys.size(), 87u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  for (const auto& tag : catalogueLanguages()) {
    const Dictionary* d = dictionaryFor(tag);
    ASSERT_NE(d, nullptr) << tag;
    std::set<std::string> texts;
    for (const auto& key : keys) {
      auto msg = d->Lookup(key);
      ASSERT_TRUE(msg.has_value()) << tag << ": " << key;
      ASSERT_GE(msg->size(), 2u) << tag << ": " << key;
      EXPECT_EQ((*msg)[0], '\x02') << tag << ": " << key;
      texts.insert(std::string(msg->substr(1)));
      // A text with placeholders is a format: every translation fills the same ones.
      auto holes = [](std::string_view t) {
        size_t n = 0;
        for (size_t at = t.find("{}"); at != std::string_view::npos; at = t.find("{}", at + 2)) ++n;
        return n;
      };
      EXPECT_EQ(holes(msg->substr(1)), holes(key)) << tag << ": " << key;
      // "Logo" is also the Turkish word.
      if (tag != "en-US" && !(tag == "tr-TR" && key == "Logo")) {
        EXPECT_NE(msg->substr(1), key) << tag << " left untranslated";
      }
    }
    // Distinct keys keep distinct texts within a language, except where the language itself
    // uses one word for two (the only such pairs are listed).
    EXPECT_GE(texts.size(), keys.size() - 3) << tag;
  }
  EXPECT_EQ(dictionaryFor("de-DE"), nullptr);
  EXPECT_EQ(dictionaryFor("ja-JP")->name(), "ja_JP");
}

TEST(Catalogue, SendInEachLanguage) {
  struct Case {
    const char* tag;
    const char* send;
  };
  const Case cases[] = {
      {"en-US", "Send"}, {"en-GB", "Send"}, {"en", "Send"},   {"de-DE", "Send"}, {"ja-JP", "送信"},
      {"ja", "送信"},    {"ru-RU", "Отправить"}, {"ru-UA", "Отправить"}, {"tr-TR", "Gönder"},
      {"zh-CN", "发送"}, {"zh-TW", "发送"}, {"!", "Send"},   {"", "Send"},
  };
  for (const auto& c : cases) {
    Printer p(c.tag);
    EXPECT_EQ(p.Sprint("Send"), c.send) << c.tag;
  }
}

TEST(Catalogue, LanguageMatching) {
  const std::pair<const char*, const char*> cases[] = {
      {"tr-TR", "tr-TR"}, {"tr", "tr-TR"}, {"ja-JP", "ja-JP"}, {"zh-Hans-CN", "zh-CN"}, {"ru", "ru-RU"},
      {"en-GB", "en-US"}, {"fr-FR", "en-US"}, {"x", "en-US"},  {"en_US", "en-US"},      {"!", "en-US"},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(matchLanguage(tag), want) << tag;
  EXPECT_TRUE(isLanguageTag("en-US"));
  EXPECT_TRUE(isLanguageTag("zh-Hans-CN"));
  EXPECT_FALSE(isLanguageTag("!"));
  EXPECT_FALSE(isLanguageTag(""));
  EXPECT_FALSE(isLanguageTag("en_US"));
}

TEST(Catalogue, TextsThatAreNoKeysComeBackUnchanged) {
  Printer ja("ja-JP");
  for (const char* text : {"100% done %s %d %v %!", "send", "Send ", "log line: 50%", "%[1]s", ""}) {
    EXPECT_EQ(ja.Sprint(text), text);
  }
  setMsgPrinter("tr-TR");
  EXPECT_EQ(lp("Cancel"), "İptal");
  EXPECT_EQ(lpq("Receive"), QString::fromUtf8("Al"));
  setMsgPrinter("en-US");
  EXPECT_EQ(lp("Cancel"), "Cancel");
}

}  // namespace
}  // namespace zorv::app
