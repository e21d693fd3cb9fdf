// The process-wide levelled logger. Lines look like "[info]\t2026/12/15 19:29:03 message".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zorv::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error };

// Sets the level by name ("trace", "debug", "info", "warn", "error"; anything else means trace).
// Ignored when LOGGER fixed the level at process start.
void SetLevel(std::string_view name);
std::string GetLevel();
bool Enabled(Level level);

// Where finished lines go (whole lines, line ends included: one line per call, or several when
// writing in the background). Default: standard error. Lines written before the change are out first.
using Writer = std::function<void(std::string_view)>;
void SetOutput(Writer writer);

// In the background, lines are handed to one writer thread in order and the logging thread goes
// on at once: a transfer's threads log several lines per file, and waiting for each write (and
// for the window's log view) cost a fifth of a many-file transfer. Error lines still wait until
// they are out. Off by default; the graphical mode turns it on.
void SetBackground(bool on);
// Waits until every line logged so far has been written.
void Flush();
// For a crash handler: writes what waits for the writer thread straight to fd, if the logger is
// not busy (never blocks).
void WritePendingTo(int fd);

void Write(Level level, const char* file, int line, std::string_view message);

// "m***d" for a relay password in log lines; "***" when too short to show anything.
std::string Mask(std::string_view secret);

template <class... Args>
void Logf(Level level, const char* file, int line, fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled(level)) return;
  Write(level, file, line, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zorv::log

#define LOG_TRACE(...) ::zorv::log::Logf(::zorv::log::Level::Trace, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_DEBUG(...) ::zorv::log::Logf(::zorv::log::Level::Debug, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) ::zorv::log::Logf(::zorv::log::Level::Info, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...) ::zorv::log::Logf(::zorv::log::Level::Warn, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) ::zorv::log::Logf(::zorv::log::Level::Error, __FILE__, __LINE__, __VA_ARGS__)
