/*
 * Gives a session its two ways of talking to the user: on the terminal, with status on stderr and
 * output on stdout, or silently, with each question answered by its fallback. Both get their bar
 * from MakeSessionBar, the silent one with visible turned off. Each console is one shared object,
 * so its callers also share the open-line flag.
 */
#include "zorv/console.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>

#include "utils/input.hpp"

namespace zorv {
namespace {

class TerminalConsoleImpl : public Console {
 public:
  void Status(std::string_view text) override {
    // Also keeps back() below from being called on an empty view, which is undefined.
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    lineOpen_ = text.back() != '\n';
  }
  void EndStatusLine() override {
    // The exchange reads and clears the flag in one step, so two threads ending the same line
    // write one newline, not two.
    if (lineOpen_.exchange(false)) Status("\n");
  }
  void Output(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  bool Confirm(std::string_view prompt, bool fallback) override {
    return AnswerIsYes(utils::GetInput(prompt), fallback);
  }
  std::unique_ptr<SessionBar> MakeBar(BarSettings settings) override { return MakeSessionBar(std::move(settings)); }
  std::string FitDescription(const std::string& description) override { return FormatDescription(description); }
  bool ShowsLocalProgress() const override { return true; }
  bool PacesBars() const override { return true; }

 private:
  // A status line such as "connecting..." is left open to be rewritten in place.
  std::atomic<bool> lineOpen_{false};
};

class QuietConsoleImpl : public Console {
 public:
  void Status(std::string_view) override {}
  void EndStatusLine() override {}
  void Output(std::string_view) override {}
  bool Confirm(std::string_view, bool fallback) override { return fallback; }
  std::unique_ptr<SessionBar> MakeBar(BarSettings settings) override {
    // The bar still counts and completes: the session's completion counter runs on it.
    settings.visible = false;
    return MakeSessionBar(std::move(settings));
  }
  std::string FitDescription(const std::string& description) override { return description; }
  bool ShowsLocalProgress() const override { return false; }
};

}  // namespace

ConsolePtr TerminalConsole() {
  static const ConsolePtr console = std::make_shared<TerminalConsoleImpl>();
  return console;
}

ConsolePtr QuietConsole() {
  static const ConsolePtr console = std::make_shared<QuietConsoleImpl>();
  return console;
}

bool AnswerIsYes(std::string_view answer, bool fallback) {
  std::string a;
  // tolower is undefined for negative values, which a plain char may hold for non-ASCII bytes.
  for (char c : answer) a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a.empty()) return fallback;
  // "YES" counts as yes, but "yeah" is a no even when fallback is true.
  return a == "y" || a == "yes";
}

}  // namespace zorv
