/*
 * Tests the bar on its own: shortening of descriptions, the text drawn for different settings, and
 * completion. Drawn text goes through the writer setting into a string, so no terminal is needed.
 * Completion is checked as an event that happens once, whether it comes from Add or Finish, from
 * several threads, or on a hidden bar.
 */
#include "zorv/progressbar.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zorv::progressbar {
namespace {

// Length is counted in characters, not bytes, so thirteen two-byte letters are cut just like
// thirteen ASCII ones. At width 80 twelve characters fit, and longer text keeps nine plus "...";
// at width 100 the long text keeps nineteen.
TEST(ProgressBarDescription, FitsTerminalWidth) {
  struct Case {
    std::string in;
    int width;
    std::string want;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxyz0123", 100, "abcdefghijklmnopqrs..."},
      {"abcdefghijklm", 80, "abcdefghi..."},
      {"abcdefghijkl", 80, "abcdefghijkl"},
      {"abcdefghijklm", 20, "abcdefghi..."},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 80,
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9..."},
      {"", 80, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDescription(c.in, c.width), c.want) << c.in;
}

struct Capture {
  std::string text;
  Settings settings(Settings s = {}) {
    // The writer points at this Capture, which must stay in place while the bar lives. It appends
    // without a lock, so the bar must not call it from two threads at once.
    s.writer = [this](std::string_view t) { text += t; };
    return s;
  }
};

TEST(ProgressBar, ConcurrentAddsCompleteOnce) {
  Capture out;
  std::atomic<int> completions{0};
  Settings s = out.settings();
  s.showBytes = true;
  s.showCount = true;
  ProgressBar* self = nullptr;
  // Runs inside the Add that reaches the maximum. Since it queries the bar, the bar must not be
  // holding a plain mutex at that moment.
  s.onCompletion = [&] {
    ++completions;
    EXPECT_TRUE(self->IsFinished());  // the callback may look at its bar
  };
  ProgressBar bar(8 * 1000, s);
  // The callback needs the bar's address, which exists only now, so this has to be set before the
  // first Add.
  self = &bar;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) bar.Add(1);
    });
  }
  // Destroying the jthreads joins them, so the checks below see the final state.
  threads.clear();
  EXPECT_EQ(bar.Current(), 8000);
  EXPECT_TRUE(bar.IsFinished());
  // After completion further calls neither move the count past 8000 nor fire the callback again.
  bar.Add(5);
  bar.Finish();
  EXPECT_EQ(bar.Current(), 8000);
  EXPECT_EQ(completions.load(), 1);
  EXPECT_NE(out.text.find("100%"), std::string::npos);
}

Settings with(int width, void (*more)(Settings&)) {
  Settings s;
  s.width = width;
  more(s);
  return s;
}

TEST(ProgressBar, DrawsAsConfigured) {
  struct Case {
    const char* name;
    Settings settings;
    bool finish;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"blank", with(4, [](Settings& s) { s.description = "file.txt"; s.renderBlankState = true; }), false,
       {"\r\x1b[2K\rfile.txt   0% |    |"}, {}},
      {"count", with(2, [](Settings& s) { s.showCount = true; }), true, {"100% |\u2588\u2588| (10/10)"}, {}},
      {"bytes", with(0, [](Settings& s) { s.showBytes = s.showCount = true; }), true, {"(10 B/10 B, "}, {"|"}},
      {"invisible", with(2, [](Settings& s) { s.visible = false; }), true, {}, {"%", "|"}},
      {"cleared", with(2, [](Settings& s) { s.clearOnFinish = true; }), true, {"|\r\x1b[2K\r"}, {}},
  };
  // Each case gets its own Capture, so text from one bar cannot satisfy another. A width of 0
  // leaves out the bar and its "|" marks, and clearing on finish wipes the line after the last
  // draw.
  for (Case& c : cases) {
    Capture out;
    ProgressBar bar(10, out.settings(c.settings));
    if (c.finish) bar.Finish();
    for (const auto& p : c.present) EXPECT_NE(out.text.find(p), std::string::npos) << c.name << ": " << out.text;
    for (const auto& a : c.absent) EXPECT_EQ(out.text.find(a), std::string::npos) << c.name << ": " << out.text;
  }
}

// Hidden bars must still report completion, because the item counters in the console tests depend
// on it.
TEST(ProgressBar, InvisibleStillCompletes) {
  int done = 0;
  Settings s;
  s.visible = false;
  s.onCompletion = [&] { ++done; };
  ProgressBar bar(1, s);
  bar.Add(1);
  EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace zorv::progressbar
