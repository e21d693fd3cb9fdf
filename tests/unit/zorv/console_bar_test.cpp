#include "zorv/console_bar.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace zorv {
namespace {

// A console as the graphical mode would give one: it keeps what the session says and answers
// questions from a script.
class RecordingConsole : public Console {
 public:
  void Status(std::string_view text) override {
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
    descriptions.push_back(settings.description);
    settings.visible = false;
    return QuietConsole()->MakeBar(std::move(settings));
  }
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
  for (const char* n : {"a", "bbb"}) bar.NoteName(n);
  bar.StartFile(entry("a", "x/", 10), false, true, 4);  // a resumed file: 4 bytes shown at once
  bar.Add(6);
  bar.OneUnit(" ", true);
  bar.StartFile(entry("bbb", "./", 3), true, true, 0);
  bar.FinishFile();
  bar.OneUnit(bar.Padded("a"), true);
  EXPECT_EQ(console->status, " 1/4\n 2/4\n 3/4\n 4/4\n");
  EXPECT_EQ(console->descriptions, (std::vector<std::string>{" a  ", " ", "bbb", "a  "}));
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
