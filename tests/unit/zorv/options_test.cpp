/*
 * Pins the JSON form of Options: the number of keys, which come first and last, and that an unset
 * list is written as null.
 */
#include "zorv/options.hpp"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(Options, JsonKeepsFieldOrderAndRoundTrips) {
  Options o;
  o.IsSender = true;
  o.RelayPorts = {"9009", "9010"};
  o.Curve = "p256";
  auto j = ToJson(o);
  ASSERT_EQ(j.size(), 31u);
  EXPECT_EQ(j.begin().key(), "IsSender");
  EXPECT_EQ((--j.end()).key(), "ExtendedClipboard");
  EXPECT_TRUE(j["Exclude"].is_null());
  // Plain json sorts its keys, so the order compared next must come from ToJson itself.
  Options back = OptionsFromJson(nlohmann::json::parse(j.dump()));
  EXPECT_EQ(ToJson(back), j);
  EXPECT_THROW(OptionsFromJson(nlohmann::json::parse(R"({"IsSender":"yes"})")), nlohmann::json::exception);
}

}  // namespace
}  // namespace zorv
