// The graphical mode's log sink: every log line of the process arrives here (from any thread); it
// keeps the full text for export and the last 200 distinct lines, shown coloured by level in the
// Log tab while that tab is selected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QScrollArea>

namespace zorv::app {

// The file the log is exported to (and the debug mode writes).
inline constexpr const char* kDebugLogFile = "zorvdebuglog.txt";

// The stored level name, the preference `debug-level`.
std::string debugString();

// The line without its level tag ("[info]\t" and the like).
std::string removeLevelPrefix(std::string_view line);
// The theme colour name of a line by its level tag: trace "hyperlink", debug and info
// "foreground", warn "warning", error "error", none "disabled".
const char* getColorNameByLevel(std::string_view line);

class LogWriter : public QObject {
 public:
  static constexpr size_t kMaxLines = 200;
  struct Segment {
    std::string line;  // as written, level tag included
    std::string text;  // what the view shows
    const char* color;
  };

  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // now replaces the clock in tests.
  explicit LogWriter(Now now = {});
  ~LogWriter() override;

  // Any thread; returns the bytes stored. Does no widget work.
  size_t Write(std::string_view bytes);
  // GUI thread: the view follows new lines only while active; switching on redraws it.
  void active(bool on);
  bool isActive() const;

  std::string fullLog() const;
  std::vector<std::string> lastLines() const;
  // Empties the full log, the kept lines and the view (the level switch).
  void clear();

  // The view, reused by every build of the Log tab (GUI thread).
  QScrollArea* scroll() const { return scroll_; }
  QLabel* richText() const { return richText_; }
  const std::vector<Segment>& segments() const { return segments_; }
  void setWrap(bool on);
  bool wrap() const { return wrap_; }

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  void scheduleUpdate(std::vector<std::string> lines);  // under mu_
  void appendLogLine(const std::string& line);
  void update();
  void refresh();
  void deferredFire(uint64_t generation);
  Segment createSegment(const std::string& line) const;

  Now now_;
  mutable std::mutex mu_;
  std::string buf_;
  std::vector<std::string> lastLines_;
  Clock::time_point lastUpdateTime_{};
  int rapidUpdateCount_ = 0;
  uint64_t generation_ = 0;       // a new schedule or a stop makes a pending deferred update stale
  bool deferredPending_ = false;  // a deferred full update is waiting for its timer
  bool isActive_ = false;

  std::vector<Segment> segments_;  // GUI thread
  bool wrap_ = true;
  QPointer<QScrollArea> scroll_;
  QPointer<QLabel> richText_;
};

// The process's sink, made by the graphical start (nullptr before).
LogWriter* guiLogWriter();
void setGuiLogWriter(LogWriter* w);

}  // namespace zorv::app
