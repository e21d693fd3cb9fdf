/*
 * Stores the process's log text and its latest distinct lines, and draws them as coloured HTML.
 * Write does the storing under mu_ on the calling thread, then scheduleUpdate posts the widget
 * work to the GUI thread. There appendLogLine adds one line or update rebuilds all segments, and
 * both end in refresh. Bursts are gathered into a delayed redraw, which a newer generation_ makes
 * stale. mu_ guards the text, the lines and the scheduling state; segments_ and the widgets are
 * used without it and so belong to the GUI thread.
 */
#include "log/log_sink.hpp"

#include <algorithm>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "base/text.hpp"
#include "core/app_state.hpp"
#include "look/theme.hpp"
#include "prefs/prefs.hpp"

namespace zorv::app {
namespace {

constexpr std::string_view kPrefixes[] = {"[trace]\t", "[debug]\t", "[info]\t", "[warn]\t", "[error]\t"};
constexpr auto kRapidWindow = std::chrono::milliseconds(500);
constexpr int kDeferMs = 100;

LogWriter* sink = nullptr;

}  // namespace

std::string removeLevelPrefix(std::string_view line) {
  std::string out(line);
  for (std::string_view p : kPrefixes) {
    // Removes the tag wherever it stands, tab included: "[info]\tstarted" becomes "started", while
    // "[info] started" stays as it is.
    for (size_t at; (at = out.find(p)) != std::string::npos;) out.erase(at, p.size());
  }
  return out;
}

const char* getColorNameByLevel(std::string_view line) {
  // Tags match in either case and without the tab. The order of the tests decides for a line with
  // two tags: "[info] got [error]" is "foreground".
  std::string lower = LowerAscii(line);
  if (lower.find("[trace]") != std::string::npos) return "hyperlink";
  if (lower.find("[debug]") != std::string::npos || lower.find("[info]") != std::string::npos) return "foreground";
  if (lower.find("[warn]") != std::string::npos) return "warning";
  if (lower.find("[error]") != std::string::npos) return "error";
  return "disabled";
}

LogWriter::LogWriter(Now now) : now_(std::move(now)) {
  lastLines_.reserve(kMaxLines);
  segments_.reserve(kMaxLines);
  scroll_ = new QScrollArea;
  scroll_->setObjectName("logScroll");
  scroll_->setWidgetResizable(true);
  richText_ = new QLabel;
  richText_->setObjectName("logText");
  richText_->setTextFormat(Qt::RichText);
  richText_->setWordWrap(true);
  richText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  richText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  scroll_->setWidget(richText_);
}

LogWriter::~LogWriter() {
  // A view placed in a tab belongs to its parent widget, and the QPointer is null once that parent
  // has deleted it. Just a view without a parent is freed here.
  if (scroll_ && !scroll_->parent()) delete scroll_.data();
}

size_t LogWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Stored before the filtering below, so the export keeps blank and repeated lines.
  buf_.append(bytes);
  std::string_view text = TrimSpace(bytes);
  if (text.empty()) return bytes.size();
  std::vector<std::string> kept;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view piece = TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.empty()) continue;
    // A line still among the kept ones is dropped and keeps its old position; the next check does
    // the same for repeats within this one write.
    if (std::find(lastLines_.begin(), lastLines_.end(), piece) != lastLines_.end()) continue;
    if (std::find(kept.begin(), kept.end(), piece) != kept.end()) continue;
    kept.emplace_back(piece);
  }
  if (kept.empty()) return bytes.size();
  lastLines_.insert(lastLines_.end(), kept.begin(), kept.end());
  // Drops the oldest lines: 199 kept plus 3 new make 202, so the first 2 go.
  if (lastLines_.size() > kMaxLines) lastLines_.erase(lastLines_.begin(), lastLines_.end() - kMaxLines);
  if (isActive_) scheduleUpdate(std::move(kept));
  return bytes.size();
}

void LogWriter::scheduleUpdate(std::vector<std::string> lines) {
  // A pending deferred redraw would have shown lines the single append below does not: when one
  // is cancelled here, the immediate update redraws everything instead.
  bool hadDeferred = std::exchange(deferredPending_, false);
  uint64_t generation = ++generation_;
  auto at = now();
  QPointer<LogWriter> self(this);
  // After a start or a deferred redraw, three quick updates run at once and the fourth waits. In a
  // steady stream each write restarts the wait, but once 500 ms have passed since the last update
  // the next write redraws at once.
  if (at - lastUpdateTime_ > kRapidWindow || rapidUpdateCount_ < 3) {
    if (lines.size() == 1 && !hadDeferred) {
      runOnMain([self, line = std::move(lines.front())] {
        if (self) self->appendLogLine(line);
      });
    } else {
      runOnMain([self] {
        if (self) self->update();
      });
    }
    lastUpdateTime_ = at;
    ++rapidUpdateCount_;
    return;
  }
  deferredPending_ = true;
  // Each write that gets here starts its own timer with its own generation; deferredFire lets just
  // the newest one redraw.
  runOnMain([self, generation] {
    if (!self) return;
    QTimer::singleShot(kDeferMs, self.data(), [self, generation] {
      if (self) self->deferredFire(generation);
    });
  });
}

void LogWriter::deferredFire(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (generation != generation_ || !deferredPending_) return;
    deferredPending_ = false;
    lastUpdateTime_ = now();
    rapidUpdateCount_ = 0;
  }
  // Called after the lock is released, since update takes mu_ itself and the mutex is not
  // recursive.
  update();
}

void LogWriter::active(bool on) {
  bool redraw = false;
  {
    std::lock_guard lock(mu_);
    if (!isActive_ && on) {
      // The full redraw below covers whatever a waiting timer would have shown, so that timer is
      // made stale.
      deferredPending_ = false;
      ++generation_;
      lastUpdateTime_ = now();
      rapidUpdateCount_ = 0;
      redraw = true;
    }
    isActive_ = on;
  }
  if (redraw) update();
}

bool LogWriter::isActive() const {
  std::lock_guard lock(mu_);
  return isActive_;
}

std::string LogWriter::fullLog() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::vector<std::string> LogWriter::lastLines() const {
  std::lock_guard lock(mu_);
  return lastLines_;
}

void LogWriter::clear() {
  {
    std::lock_guard lock(mu_);
    buf_.clear();
    lastLines_ = {};
    lastLines_.reserve(kMaxLines);
    deferredPending_ = false;
    ++generation_;
  }
  // Outside the lock because segments_ is not guarded by it: clear must run on the GUI thread.
  segments_ = {};
  segments_.reserve(kMaxLines);
  refresh();
}

LogWriter::Segment LogWriter::createSegment(const std::string& line) const {
  return {line, removeLevelPrefix(line), getColorNameByLevel(line)};
}

void LogWriter::appendLogLine(const std::string& line) {
  // Checked again here because the tab may have been left between posting the line and this call.
  if (!isActive() || line.empty()) return;
  // A full redraw that ran after this line was posted already shows it.
  for (const Segment& s : segments_) {
    if (s.line == line) return;
  }
  segments_.push_back(createSegment(line));
  if (segments_.size() > kMaxLines) segments_.erase(segments_.begin(), segments_.end() - kMaxLines);
  refresh();
}

void LogWriter::update() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    if (!isActive_ || lastLines_.empty()) return;
    lines = lastLines_;
  }
  // Works on the copy, so writers are not held up while the view is rebuilt.
  segments_.clear();
  for (const auto& l : lines) segments_.push_back(createSegment(l));
  refresh();
}

void LogWriter::refresh() {
  if (!richText_) return;
  QString html;
  const char* space = wrap_ ? "pre-wrap" : "pre";
  for (const Segment& s : segments_) {
    // Escaping keeps a "<" in a log line from being read as markup.
    html += QStringLiteral("<p style=\"margin:0; white-space:%1; color:%2\">%3</p>")
                .arg(space, themeColor(s.color).name(), QString::fromStdString(s.text).toHtmlEscaped());
  }
  richText_->setWordWrap(wrap_);
  richText_->setText(html);
  richText_->adjustSize();
  if (scroll_) {
    QPointer<QScrollArea> sc(scroll_);
    // The label's new height is known only after the layout has run.
    QTimer::singleShot(0, sc.data(), [sc] {
      if (sc) sc->verticalScrollBar()->setValue(sc->verticalScrollBar()->maximum());
    });
  }
}

void LogWriter::setWrap(bool on) {
  // Wrapping is part of each paragraph's style, so the HTML has to be built again.
  wrap_ = on;
  refresh();
}

LogWriter* guiLogWriter() { return sink; }
void setGuiLogWriter(LogWriter* w) { sink = w; }

std::string debugString() { return prefs().get(pref::debugLevel); }

}  // namespace zorv::app
