#include "base/log.hpp"

#include <cctype>
#include <mutex>
#include <thread>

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

// The window's writer thread: lines from many threads arrive whole and in each thread's order, an
// error line is written before its call returns (the writer gathers the others for a while), a
// flush waits for everything, and switching it off writes what still waits.
TEST(Log, BackgroundWriterKeepsOrderAndWritesErrorsAtOnce) {
  std::mutex mu;
  std::string out;
  log::SetOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    out += l;
  });
  auto written = [&] {
    std::lock_guard lock(mu);
    return out;
  };
  log::SetLevel("debug");
  log::SetBackground(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) LOG_DEBUG("thread {} line {}", t, i);
    });
  for (auto& t : threads) t.join();
  LOG_ERROR("the error");
  EXPECT_NE(written().find("the error"), std::string::npos);
  LOG_DEBUG("after the error");
  log::Flush();
  std::string all = written();
  EXPECT_NE(all.find("after the error"), std::string::npos);
  for (int t = 0; t < 4; ++t) {
    size_t at = 0;
    for (int i = 0; i < 500; ++i) {
      std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
      at = all.find(line, at);
      ASSERT_NE(at, std::string::npos) << line;
    }
  }
  LOG_DEBUG("the last line");
  log::SetBackground(false);
  EXPECT_NE(written().find("the last line"), std::string::npos);
  log::SetOutput(nullptr);
  log::SetLevel("trace");
}

TEST(Log, MaskHidesSecret) {
  EXPECT_EQ(log::Mask("mirt907"), "m***7");
  EXPECT_EQ(log::Mask("ab"), "***");
  EXPECT_EQ(log::Mask(""), "***");
}

}  // namespace
}  // namespace zorv
