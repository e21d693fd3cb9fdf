#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace zorv::log {
namespace {

Level parseLevel(std::string_view name) {
  if (name == "debug") return Level::Debug;
  if (name == "info") return Level::Info;
  if (name == "warn") return Level::Warn;
  if (name == "error") return Level::Error;
  return Level::Trace;
}

struct State {
  std::mutex mu;
  Writer writer;
  std::atomic<int> level{static_cast<int>(Level::Trace)};
  std::string levelName = "trace";
  bool fixed = false;

  State() {
    if (const char* env = std::getenv("LOGGER")) {
      std::string v(env);
      auto notSpace = [](unsigned char c) { return !std::isspace(c); };
      v.erase(v.begin(), std::find_if(v.begin(), v.end(), notSpace));
      v.erase(std::find_if(v.rbegin(), v.rend(), notSpace).base(), v.end());
      std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!v.empty()) {
        level = static_cast<int>(parseLevel(v));
        levelName = v;
        fixed = true;
      }
    }
  }
};

State& state() {
  static State s;
  return s;
}

const char* prefix(Level level) {
  switch (level) {
    case Level::Trace: return "[trace]\t";
    case Level::Debug: return "[debug]\t";
    case Level::Info: return "[info]\t";
    case Level::Warn: return "[warn]\t";
    case Level::Error: return "[error]\t";
  }
  return "";
}

}  // namespace

void SetLevel(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.fixed) return;
  s.level = static_cast<int>(parseLevel(name));
  s.levelName = std::string(name);
}

std::string GetLevel() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.levelName;
}

bool Enabled(Level level) { return static_cast<int>(level) >= state().level.load(std::memory_order_relaxed); }

void SetOutput(Writer writer) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.writer = std::move(writer);
}

void Write(Level level, const char* file, int line, std::string_view message) {
  if (!Enabled(level)) return;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = prefix(level);
  if (level == Level::Trace) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    out += fmt::format("{:02}:{:02}:{:02}.{:06} ", tm.tm_hour, tm.tm_min, tm.tm_sec, us);
  } else if (level == Level::Debug) {
    out += fmt::format("{:02}:{:02}:{:02} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    out += fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  if (level == Level::Trace || level == Level::Debug || level == Level::Error) {
    std::string_view f(file);
    if (auto slash = f.find_last_of('/'); slash != std::string_view::npos) f.remove_prefix(slash + 1);
    out += fmt::format("{}:{}: ", f, line);
  }
  out += message;
  if (out.empty() || out.back() != '\n') out += '\n';
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.writer) {
    s.writer(out);
  } else {
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
}

std::string Mask(std::string_view secret) {
  if (secret.size() < 3) return "***";
  return std::string(1, secret.front()) + "***" + std::string(1, secret.back());
}

}  // namespace zorv::log
