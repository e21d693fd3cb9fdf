#include "base/log.hpp"

#include <regex>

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
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\[trace\\]\t\\d\\d:\\d\\d:\\d\\d\\.\\d{6} log_test\\.cpp:\\d+: t 1\n")));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\[debug\\]\t\\d\\d:\\d\\d:\\d\\d log_test\\.cpp:\\d+: d\n")));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("\\[info\\]\t\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d i\n")));
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("\\[warn\\]\t\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d w\n")));
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("\\[error\\]\t\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d log_test\\.cpp:\\d+: e\n")));
  EXPECT_EQ(lines[5].substr(lines[5].size() - 6), "shown\n");
}

TEST(Log, MaskHidesSecret) {
  EXPECT_EQ(log::Mask("mirt907"), "m***7");
  EXPECT_EQ(log::Mask("ab"), "***");
  EXPECT_EQ(log::Mask(""), "***");
}

}  // namespace
}  // namespace zorv
