// The command-line front end: commands, flags, environment variables, prompts and saved settings
// turned into one engine run (a send, a receive or a relay).
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::cli {

// Runs the command line over args (args[0] is the program name). Returns the error of the action
// that ran, or of the parser (unknown flag, missing value); help and version output are no error.
Result<> Run(std::vector<std::string> args);

// Standard input is not a character device (a pipe or a file); false when it cannot be examined.
bool IsPiped();
// Command-line mode: input is piped, or some argument is not an existing file or folder.
// No arguments, or only existing paths, is the graphical case.
bool IsCLIMode(const std::vector<std::string>& args);

// The context every transfer of this process runs under; cancelling it (on an interrupt) makes a
// running transfer tell its peer and end.
Ctx AppContext();

// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread (and so in every thread it starts
// afterwards) and gives that set, for one thread to take them with sigwait; SIGUSR1 is the
// process's own wake-up when its work is done.
sigset_t BlockStopSignals();

// Gives the terminal back its settings if the code prompt holds it (for an exit on a signal).
void RestoreTerminal();

}  // namespace zorv::cli
