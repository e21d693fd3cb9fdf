/*
 * Checks that TRY returns a failed Result to the caller's caller, and that an error passed through
 * Wrap gains a leading text while is() still finds its cause.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace zorv {
namespace {

Result<int> parse(int v) {
  if (v < 0) return Failf("negative: {}", v);
  return v * 2;
}

Result<int> twice(int v) {
  int a = TRY(parse(v));
  return a + 1;
}

TEST(Error, TryPropagatesAndWrapKeepsCause) {
  EXPECT_EQ(twice(3).value(), 7);
  auto r = twice(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "negative: -1");
  Error w = Wrap(Error("EOF"), "could not connect to {}", "relay:9009");
  EXPECT_EQ(w.text(), "could not connect to relay:9009: EOF");
  EXPECT_TRUE(w.is("EOF"));
  EXPECT_TRUE(w.contains("relay:9009"));
  // A text merely ending in EOF is no match.
  EXPECT_FALSE(Error("unexpected EOF").is("EOF"));
}

}  // namespace
}  // namespace zorv
