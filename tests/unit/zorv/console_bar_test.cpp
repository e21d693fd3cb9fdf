/*
 * Drives ConsoleBar against scripted consoles and compares the text it prints. ConsoleBar asks its
 * console for a bar per item, feeds that bar byte counts, and writes the item counter through
 * Status when the bar completes, so the status string shows the order and number of completions.
 * The recording console hides its bars, which leaves counters and line ends; the pacing console
 * draws real bars into the same string. The total is set before items start, since it decides the
 * counter text and whether there is a counter.
 */
#include "zorv/console_bar.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <mutex>
#include <string>
#include <vector>

#include "zorv/progressbar.hpp"

namespace zorv {
namespace {

// A console as the graphical mode would give one: it keeps what the session says and answers
// questions from a script.
class RecordingConsole : public Console {
 public:
  void Status(std::string_view text) override {
    // Bars made by PacingConsole write through here too, so appends to status share one lock; the
    // tests read status directly after their calls have returned.
    std::lock_guard lock(mu);
    status += text;
  }
  void EndStatusLine() override {}
  void Output(std::string_view text) override { output += text; }
  bool Confirm(std::string_view prompt, bool) override {
    prompts.emplace_back(prompt);
    return answer;
  }
  std::unique_ptr<SessionBar> MakeBar(BarSettings settings) override {
    // Taken before the settings are moved away. The quiet bar still receives the completion
    // callback, so items complete and count although nothing is drawn.
    descriptions.push_back(settings.description);
    settings.visible = false;
    return QuietConsole()->MakeBar(std::move(settings));
  }
  // Left uncut, so the expected descriptions do not depend on a terminal's width.
  std::string FitDescription(const std::string& d) override { return d; }
  bool ShowsLocalProgress() const override { return false; }

  std::mutex mu;
  std::string status, output;
  std::vector<std::string> prompts, descriptions;
  bool answer = true;
};

FileInfo entry(std::string name, std::string folder, int64_t size) {
  FileInfo f;
  f.Name = std::move(name);
  f.FolderRemote = std::move(folder);
  f.Size = size;
  return f;
}

TEST(ConsoleBar, CountsCompletedItemsOnItsConsole) {
  auto console = std::make_shared<RecordingConsole>();
  ConsoleBar bar(console);
  bar.SetTotal(4);
  // The longest noted name sets the column width: after "bbb", the name "a" is padded to "a  ".
  for (const char* n : {"a", "bbb"}) bar.NoteName(n);
  bar.StartFile(entry("a", "x/", 10), false, true, 4);  // a resumed file: 4 bytes shown at once
  // The 4 bytes at the start plus these 6 reach the size of 10, which completes the item and
  // prints 1/4 without FinishFile.
  bar.Add(6);
  bar.OneUnit(" ", true);
  bar.StartFile(entry("bbb", "./", 3), true, true, 0);
  // No bytes were added to this file, so it is this call that completes it and moves the counter
  // to 3/4.
  bar.FinishFile();
  bar.OneUnit(bar.Padded("a"), true);
  EXPECT_EQ(console->status, " 1/4\n 2/4\n 3/4\n 4/4\n");
  EXPECT_EQ(console->descriptions, (std::vector<std::string>{" a  ", " ", "bbb", "a  "}));
}

// A terminal as far as pacing goes: real bars, drawn into status.
class PacingConsole : public RecordingConsole {
 public:
  struct Bar : SessionBar {
    std::unique_ptr<progressbar::ProgressBar> bar;
    void Add(int64_t n) override { bar->Add(n); }
    void Finish() override { bar->Finish(); }
  };
  std::unique_ptr<SessionBar> MakeBar(BarSettings s) override {
    progressbar::Settings p;
    p.width = 4;
    p.description = s.description;
    p.renderBlankState = true;
    p.visible = s.visible;
    p.onCompletion = s.onCompletion;
    p.paced = s.paced;
    p.mustDrawFinal = s.mustDrawFinal;
    // The writer keeps a plain pointer to this console, so the console must outlive its bars.
    p.writer = [this](std::string_view t) { Status(t); };
    auto out = std::make_unique<Bar>();
    out->bar = progressbar::New(s.max, std::move(p));
    return out;
  }
  bool PacesBars() const override { return true; }
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ConsoleBar, PacedBarsOfManySmallFilesDrawAtThePaceAndEndAtTheTotal) {
  // The pace is shared between bars, so an earlier test in the same process could otherwise hold
  // back the first draw expected below.
  progressbar::ResetPace();
  auto console = std::make_shared<PacingConsole>();
  ConsoleBar bar(console);
  constexpr int kFiles = 2000;
  bar.SetTotal(kFiles);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kFiles; ++i) {
    bar.StartFile(entry("f" + std::to_string(i), "./", 10), true, true, 0);
    bar.Add(10);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // One line per pace at most (the first one drawn at once), and the last item always.
  const size_t counters = count(console->status, "/2000\n");
  // The limit grows with the measured time, so a slow machine does not fail: a run of three paces
  // may print five counters, far from 2000.
  EXPECT_LE(counters, static_cast<size_t>(ms / progressbar::kPace) + 2) << console->status.size();
  EXPECT_LT(console->status.size(), 100u * (static_cast<size_t>(ms / progressbar::kPace) + 3));
  EXPECT_NE(console->status.find("f0   0%"), std::string::npos);
  const std::string tail = "f1999 100% |\u2588\u2588\u2588\u2588| 2000/2000\n";
  // Stops the test here if the text is too short, because the unsigned subtraction below would
  // wrap around.
  ASSERT_GE(console->status.size(), tail.size());
  EXPECT_EQ(console->status.substr(console->status.size() - tail.size()), tail);
  // A transfer that ends now leaves no open line to end.
  bar.EndLine();
  EXPECT_EQ(console->status.substr(console->status.size() - tail.size()), tail);
}

TEST(ConsoleBar, SingleItemEndsItsLineWithoutCounter) {
  auto console = std::make_shared<RecordingConsole>();
  ConsoleBar bar(console);
  bar.SetTotal(1);
  bar.StartFile(entry("one", "./", 5), true, true, 0);
  bar.Add(2);
  bar.EndLine();  // the transfer stopped early: the open bar line is ended once
  bar.Add(3);     // and a stopped bar counts no more
  bar.EndLine();
  EXPECT_EQ(console->status, "\n");
}

TEST(ConsoleBar, FirstSendShowsPeerAndEmptyFilesOnce) {
  auto console = std::make_shared<RecordingConsole>();
  ConsoleBar bar(console);
  std::vector<FileInfo> files = {entry("empty", "./", 0), entry("data", "./", 9)};
  bar.SetTotal(2);
  bar.NoteName("empty");
  // A file of size 0 has no bytes to wait for, so it is completed here and gives 1/2, while "data"
  // stays open. Repeating the call prints and counts nothing more.
  bar.FirstSend("127.0.0.1:9009", files, true);
  bar.FirstSend("127.0.0.1:9009", files, true);
  EXPECT_EQ(console->status, "\nSending (->127.0.0.1:9009)\n 1/2\n");
  EXPECT_EQ(console->descriptions, (std::vector<std::string>{"empty"}));
}

TEST(Console, QuietConsoleTakesEveryDefault) {
  auto quiet = QuietConsole();
  EXPECT_TRUE(quiet->Confirm("Accept? (Y/n) ", true));
  EXPECT_FALSE(quiet->Confirm("Overwrite? (y/N) ", false));
  EXPECT_FALSE(quiet->ShowsLocalProgress());
}

// An empty answer takes the fallback. Otherwise y and yes are accepted whatever their case, and
// "yep" is a no even when the fallback is yes.
TEST(Console, AnswersReadAsYes) {
  struct Case {
    const char* answer;
    bool fallback, want;
  } cases[] = {{"", true, true}, {"", false, false}, {"y", false, true}, {"YES", false, true},
               {"Yes", false, true}, {"n", true, false}, {"yep", true, false}, {"no", true, false}};
  for (const Case& c : cases) EXPECT_EQ(AnswerIsYes(c.answer, c.fallback), c.want) << c.answer;
}

}  // namespace
}  // namespace zorv
