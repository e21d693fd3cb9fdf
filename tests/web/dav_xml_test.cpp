// Request bodies as the WebDAV handler reads them: expanded names, the bindings a property's
// value takes along, and what is refused; and the tests of text that XML and pages can carry.
#include <gtest/gtest.h>

#include "web/path.hpp"
#include "web/webdav/xml.hpp"

using namespace zorv::web;
using namespace zorv::web::dav;

namespace {

// The first element named `local` (any namespace) in document order.
pugi::xml_node find(const XmlDoc& doc, std::string_view local) {
  // find_node searches only below the node it is called on, so the root element itself is never a
  // match. With no match it returns a null node, which the callers' ASSERT_TRUE(p) catches.
  return doc.Root().find_node([&](const pugi::xml_node& n) {
    std::string_view name = n.name();
    auto c = name.find(':');
    // Comparing what follows the colon makes "a:p" and "p" both match "p". The type check comes
    // first because declarations and processing instructions have names too.
    return n.type() == pugi::node_element && (c == std::string_view::npos ? name : name.substr(c + 1)) == local;
  });
}

// Opening and closing tags balance, so a body from here can be refused for its depth alone.
std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<a>";
  for (int i = 0; i < levels; ++i) s += "</a>";
  return s;
}

}  // namespace

TEST(XmlDoc, NamesAndTheBindingsAValueTakesAlong) {
  struct Case {
    const char* what;
    const char* body;
    XmlName name;  // of the element named p
    std::map<std::string, std::string> bindings;  // of its value
  };
  // The empty prefix stands for the default namespace. An unprefixed element in the value uses it
  // even where nothing binds it, so <v xml:lang='en'/> gives "" bound to "", while <a:v/> gives
  // only a.
  const Case cases[] = {
      {"default namespace from the root", "<r xmlns='urn:a'><p><v/></p></r>", {"urn:a", "p"}, {{"", "urn:a"}}},
      {"only the prefixes the value uses",
       "<r xmlns:a='urn:a' xmlns:b='urn:b' xmlns:c='urn:c'><a:p><b:v c:x='1'/></a:p></r>",
       {"urn:a", "p"},
       {{"b", "urn:b"}, {"c", "urn:c"}}},
      {"a binding made inside the value stays inside", "<r xmlns:a='urn:a'><a:p><a:v xmlns:a='urn:in'/></a:p></r>",
       {"urn:a", "p"}, {}},
      {"the innermost binding outside the value", "<r xmlns:a='urn:out'><q xmlns:a='urn:mid'><p><a:v/></p></q></r>",
       {"", "p"}, {{"a", "urn:mid"}}},
      {"xml: is predefined and never written", "<r><p><v xml:lang='en'/></p></r>", {"", "p"}, {{"", ""}}},
      {"an empty value takes nothing", "<r xmlns:a='urn:a'><a:p/></r>", {"urn:a", "p"}, {}},
  };
  for (const auto& c : cases) {
    XmlDoc doc;
    ASSERT_TRUE(doc.Parse(c.body)) << c.what;
    auto p = find(doc, "p");
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(doc.NameOf(p), c.name) << c.what;
    EXPECT_EQ(doc.Bindings(p), c.bindings) << c.what;
  }
}

TEST(XmlDoc, RefusesWhatNoAnswerCouldCarry) {
  // Each second string is only a part of the expected error text. The control character comes both
  // as a reference and as a raw byte, since a reference becomes a character only through parsing.
  const std::pair<std::string, std::string> cases[] = {
      {"<r><a:p/></r>", "unbound namespace prefix a"},
      {"<r><p a:x='1'/></r>", "unbound namespace prefix a"},
      {"<r xmlns:a=''/>", "namespace prefix bound to the empty name"},
      {"<r xmlns:a='" + std::string(kMaxNamespaceSize + 1, 'u') + "'/>", "namespace name longer than"},
      {"<r>&#27;</r>", "cannot carry"},
      {"<r>\x1b</r>", "cannot carry"},
      {"<r a='\xff'/>", "cannot carry"},
      {"<r\xff/>", "cannot carry"},
      {nested(300), "nested deeper than 256"},
  };
  for (const auto& [body, want] : cases) {
    XmlDoc doc;
    auto r = doc.Parse(body);
    // Fatal, because the next line reads r.error(), which exists only after a refusal. The cut to
    // 60 characters keeps nested(300), 2100 characters long, out of the failure message.
    ASSERT_FALSE(r) << body.substr(0, 60);
    EXPECT_NE(r.error().text().find(want), std::string::npos) << body.substr(0, 60) << ": " << r.error().text();
  }
  XmlDoc doc;
  EXPECT_TRUE(doc.Parse("<r xmlns='DAV:'>\t\xc3\xa9 \xf0\x9f\x93\x9e\r\n</r>"));
  EXPECT_TRUE(doc.Is(doc.Root(), "r"));
}

TEST(Path, TextThatXmlAndPagesCanCarry) {
  struct Case {
    std::string s;
    bool utf8, xml;
    std::string shown;
  };
  // ShownText swaps a control byte for its visible symbol, 0x1b for U+241B, and puts one U+FFFD
  // for each byte that fits no sequence: \xc3\x28 keeps its "(". The last literal is split because
  // \x89 would otherwise take the "a" of "and" as another hex digit.
  const Case cases[] = {
      {"plain é.txt", true, true, "plain é.txt"},
      {"ctl\x1b[31m", true, false, "ctl\xe2\x90\x9b[31m"},
      {"\xff\xfe", false, false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc3\x28", false, false, "\xef\xbf\xbd("},
      {"\xed\xa0\x80", false, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xc0\xaf", false, false, "\xef\xbf\xbd\xef\xbf\xbd"},  // an overlong "/"
      {"\xef\xbf\xbe", true, false, "\xef\xbf\xbe"},  // U+FFFE
      {"tab\tand\x7f", true, true, "tab\xe2\x90\x89" "and\xe2\x90\xa1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUtf8(c.s), c.utf8) << c.s;
    EXPECT_EQ(IsXmlText(c.s), c.xml) << c.s;
    EXPECT_EQ(ShownText(c.s), c.shown) << c.s;
  }
}
