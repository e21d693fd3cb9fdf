// The log sink: what the full log keeps, which lines the view shows, in which colour, and that a
// burst of lines never loses one from the view.
#include <gtest/gtest.h>

#include <QLabel>

#include <fmt/format.h>

#include "app_test_util.hpp"
#include "log/log_sink.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;
using test::drainEvents;
using test::waitFor;

// Writes lines into a LogWriter and compares what it keeps: fullLog() with the raw text,
// lastLines() with the trimmed lines, and segments() with the coloured pieces the view shows. The
// first two are read straight after Write, while segments may follow later through the event loop,
// so tests wait for them or drain events first. The view is not filled until active(true). The two
// redraw tests pass in a clock of their own, so that the time between writes is what the test sets
// and not what the machine takes.
std::vector<std::string> shown(const LogWriter& w) {
  std::vector<std::string> out;
  for (const auto& s : w.segments()) out.push_back(s.text);
  return out;
}

TEST(LogSink, RepeatedLineShowsOnceButBothCopiesAreInTheFullLog) {
  LogWriter w;
  w.active(true);
  const std::string line = "[info]\t2026/12/16 10:00:00 relay ready\n";
  EXPECT_EQ(w.Write(line), line.size());
  EXPECT_EQ(w.Write(line), line.size());
  ASSERT_TRUE(waitFor([&] { return w.segments().size() == 1; }));
  // The wait above can end before a redraw for the second Write has run. Draining lets it run, so
  // a second copy would show up in the comparison.
  drainEvents();
  EXPECT_EQ(shown(w), std::vector<std::string>{"2026/12/16 10:00:00 relay ready"});
  EXPECT_EQ(w.fullLog(), line + line);
}

TEST(LogSink, KeepsTheLast200DistinctLines) {
  LogWriter w;
  w.active(true);
  for (int i = 0; i < 250; ++i) w.Write(fmt::format("[debug]\t10:00:00 a.cpp:1: line {}\n", i));
  EXPECT_EQ(w.lastLines().size(), 200u);
  EXPECT_EQ(w.lastLines().front(), "[debug]\t10:00:00 a.cpp:1: line 50");
  ASSERT_TRUE(waitFor([&] { return !w.segments().empty() && w.segments().back().text.ends_with("line 249"); }));
  ASSERT_TRUE(waitFor([&] { return w.segments().size() == 200; }));
  EXPECT_EQ(w.segments().front().text, "10:00:00 a.cpp:1: line 50");
}

TEST(LogSink, OneWriteIsSplitTrimmedAndEmptyPiecesDropped) {
  LogWriter w;
  w.Write("[info]\tfirst\n\n   [warn]\tsecond  \n");
  w.Write(" \n\t\n");
  // Splitting at the newlines gives blank pieces and spaces around the second line. Both go, but
  // the tab after the level tag stays, because it is inside the line. The full log keeps the text
  // byte for byte.
  EXPECT_EQ(w.lastLines(), (std::vector<std::string>{"[info]\tfirst", "[warn]\tsecond"}));
  EXPECT_EQ(w.fullLog(), "[info]\tfirst\n\n   [warn]\tsecond  \n \n\t\n");
}

TEST(LogSink, LinesWrittenWhileInactiveAppearOnActivation) {
  LogWriter w;
  w.Write("[info]\tone\n");
  w.Write("[info]\ttwo\n");
  drainEvents();
  EXPECT_TRUE(w.segments().empty());
  w.active(true);
  // There is no wait here: active(true) must fill the view before it returns.
  EXPECT_EQ(shown(w), (std::vector<std::string>{"one", "two"}));
  w.active(false);
  w.Write("[info]\tthree\n");
  drainEvents();
  // Deactivating freezes the view instead of emptying it: the two old lines stay and the third is
  // not added.
  EXPECT_EQ(w.segments().size(), 2u);
}

TEST(LogSink, ColoursAndPrefixesByLevel) {
  // The colour and the prefix follow different rules. "[WARN]" in upper case still gets the
  // warning colour, but its tag stays in the text, and a line without a tag is shown whole as
  // "disabled".
  struct Case {
    const char* line;
    const char* color;
    const char* text;
  } cases[] = {
      {"[trace]\t10:00:00.000001 a.cpp:1: t", "hyperlink", "10:00:00.000001 a.cpp:1: t"},
      {"[debug]\t10:00:00 a.cpp:1: d", "foreground", "10:00:00 a.cpp:1: d"},
      {"[info]\t2026/12/16 10:00:00 i", "foreground", "2026/12/16 10:00:00 i"},
      {"[warn]\t2026/12/16 10:00:00 w", "warning", "2026/12/16 10:00:00 w"},
      {"[error]\t2026/12/16 10:00:00 a.cpp:1: e", "error", "2026/12/16 10:00:00 a.cpp:1: e"},
      {"[WARN]\tupper case tag", "warning", "[WARN]\tupper case tag"},
      {"no tag at all", "disabled", "no tag at all"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(getColorNameByLevel(c.line), c.color) << c.line;
    EXPECT_EQ(removeLevelPrefix(c.line), c.text) << c.line;
  }
  LogWriter w;
  w.active(true);
  w.Write("[warn]\tdisk nearly full\n");
  ASSERT_TRUE(waitFor([&] { return w.segments().size() == 1; }));
  EXPECT_STREQ(w.segments()[0].color, "warning");
  EXPECT_TRUE(w.richText()->text().contains("disk nearly full"));
  EXPECT_FALSE(w.richText()->text().contains("[warn]"));
}

// A deferred redraw is pending when a single line arrives after a pause: the view must still get
// the lines the deferred redraw would have shown.
TEST(LogSink, SingleLineAfterAPendingDeferredRedrawLosesNoLine) {
  // The lambda shares this time point with the test, so moving *now moves the writer's clock.
  auto now = std::make_shared<LogWriter::Clock::time_point>(LogWriter::Clock::now());
  LogWriter w([now] { return *now; });
  w.active(true);
  for (const char* l : {"[info]\ta", "[info]\tb", "[info]\tc"}) w.Write(std::string(l) + "\n");  // immediate
  w.Write("[info]\td\n");  // the fourth within 500 ms: deferred
  *now += 600ms;
  w.Write("[info]\te\n");  // after the pause: immediate, and the deferred one is dropped
  ASSERT_TRUE(waitFor([&] { return w.segments().size() == 5; }, 10s));
  EXPECT_EQ(shown(w), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // The dropped timer fires later and changes nothing.
  QElapsedTimer t;
  t.start();
  // This waits in real time, as the test's clock stands still by itself. The result is ignored
  // because the wait is there just to let the timer fire.
  waitFor([&] { return t.elapsed() > 300; });
  EXPECT_EQ(w.segments().size(), 5u);
}

TEST(LogSink, ABurstEndsInOneFullRedrawWithEveryLine) {
  auto now = std::make_shared<LogWriter::Clock::time_point>(LogWriter::Clock::now());
  LogWriter w([now] { return *now; });
  w.active(true);
  // The clock does not move between these writes, so those after the third fall into the 500 ms
  // window, and their text depends on the deferred redraw.
  for (int i = 0; i < 20; ++i) w.Write(fmt::format("[info]\tburst {}\n", i));
  ASSERT_TRUE(waitFor([&] { return w.segments().size() == 20; }, 10s));
  EXPECT_EQ(w.segments().back().text, "burst 19");
}

}  // namespace
}  // namespace zorv::app
