// Intent URIs as the mobile scanner and settings paths write them, and the resolver answer.
#include <gtest/gtest.h>

#include "codes/intent.hpp"

namespace zorv::app {
namespace {

// Compares whole strings, so the order of the fields counts as much as their values. Setter order
// does not matter: the second case sets the scheme before the action, yet action is expected
// first.
TEST(Intent, StringTable) {
  struct Case {
    Intent intent;
    std::string want;
  };
  Intent extras;
  // Extras are expected by key (f, n, s, z), not in the order they were put; type "Q" comes out
  // with the string prefix, as S.z=v.
  extras.SetAction("a.b.C").PutStringExtra("s", "x").PutIntExtra("n", 7).PutBoolExtra("f", false).PutExtra("z", "Q", "v");
  extras.PutStringExtra("s", "y");  // replaces the first
  Intent withSelector;
  withSelector.SetScheme("https").SetData("//h/p");
  // An empty selector still adds its SEL marker before end.
  withSelector.Selector = std::make_shared<Intent>();
  const Case cases[] = {
      {Intent().SetAction("android.intent.action.VIEW"), "intent:#Intent;end"},
      {Intent().SetData("pkg").SetScheme("package").SetFlags("0x20800000").SetAction("s.A"),
       "intent:pkg#Intent;action=s.A;launchFlags=0x20800000;scheme=package;end"},
      {Intent().AddCategory("c1").AddCategory("c2").SetPackage("p").SetComponent("p/.A").SetType("t/x"),
       "intent:#Intent;category=c1;category=c2;type=t/x;package=p;component=p/.A;end"},
      {extras, "intent:#Intent;action=a.b.C;B.f=false;i.n=7;S.s=y;S.z=v;end"},
      {withSelector, "intent://h/p#Intent;scheme=https;SEL;end"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.intent.String(), c.want);
}

// The package name ends at the first slash, semicolon or end of text; without the "default="
// prefix the answer is empty.
TEST(Intent, DefaultPackage) {
  EXPECT_EQ(defaultPackage("default=com.example.app/.Main"), "com.example.app");
  EXPECT_EQ(defaultPackage("default=com.example.app;x"), "com.example.app");
  EXPECT_EQ(defaultPackage("default=com.example.app"), "com.example.app");
  EXPECT_EQ(defaultPackage("com.example.app/.Main"), "");
  EXPECT_EQ(defaultPackage(""), "");
}

}  // namespace
}  // namespace zorv::app
