#include "base/log.hpp"

#include <cctype>

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(Log, LineFormatByLevel) {
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  log::SetLevel("trace");
  LOG_TRACE("t {}", 1);
  LOG_DEBUG("d");
  LOG_INFO("i");
  LOG_WARN("w");
  LOG_ERROR("e");
  log::SetLevel("warn");
  LOG_INFO("hidden");
  LOG_WARN("shown");
  log::SetOutput(nullptr);
  log::SetLevel("trace");
  ASSERT_EQ(lines.size(), 6u);
  // '9' stands for any digit in these shapes.
  auto shape = [](const std::string& line) {
    std::string out;
    for (char c : line) out += std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
    return out;
  };
  EXPECT_EQ(shape(lines[0]), "[trace]\t99:99:99.999999 log_test.cpp:99: t 9\n");
  EXPECT_EQ(shape(lines[1]), "[debug]\t99:99:99 log_test.cpp:99: d\n");
  EXPECT_EQ(shape(lines[2]), "[info]\t9999/99/99 99:99:99 i\n");
  EXPECT_EQ(shape(lines[3]), "[warn]\t9999/99/99 99:99:99 w\n");
  EXPECT_EQ(shape(lines[4]), "[error]\t9999/99/99 99:99:99 log_test.cpp:99: e\n");
  EXPECT_EQ(lines[5].substr(lines[5].size() - 6), "shown\n");
}

TEST(Log, MaskHidesSecret) {
  EXPECT_EQ(log::Mask("mirt907"), "m***7");
  EXPECT_EQ(log::Mask("ab"), "***");
  EXPECT_EQ(log::Mask(""), "***");
}

}  // namespace
}  // namespace zorv
