// Everything a transfer says to or asks of its user: status lines, questions, progress bars and
// what it hands to the output stream. The command line gives a Client the terminal console; a
// Client without one stays silent and takes every question's default answer; the graphical mode
// supplies its own. Nothing else in the engine touches standard input, output or error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zorv/session_bar.hpp"

namespace zorv {

class Console {
 public:
  virtual ~Console() = default;
  // A status line (standard error on a terminal); one left without its line end is rewritten in
  // place by the next.
  virtual void Status(std::string_view text) = 0;
  // Ends a status line left open, so that what follows (a final error) starts a line of its own.
  virtual void EndStatusLine() = 0;
  // What the user asked for on the output stream: a received text, a file with --stdout, a QR code.
  virtual void Output(std::string_view text) = 0;
  // A yes/no question; an empty answer (and the quiet console's) is fallback.
  virtual bool Confirm(std::string_view prompt, bool fallback) = 0;
  virtual std::unique_ptr<SessionBar> MakeBar(BarSettings settings) = 0;
  // A bar description fitted to the console's width.
  virtual std::string FitDescription(const std::string& description) = 0;
  // Whether long local work (hashing a large file) draws a line of its own.
  virtual bool ShowsLocalProgress() const = 0;
  // Whether its bars are paced (see BarSettings::paced): a skipped line then skips its counter.
  virtual bool PacesBars() const { return false; }
};

using ConsolePtr = std::shared_ptr<Console>;

// Standard error for status, questions and bars, standard input for answers, standard output for
// payloads. One per process: its open-line state is the terminal's.
ConsolePtr TerminalConsole();
// Prints nothing and answers every question with its default.
ConsolePtr QuietConsole();

// "y" or "yes" in any case; empty gives fallback; anything else is no.
bool AnswerIsYes(std::string_view answer, bool fallback);

}  // namespace zorv
