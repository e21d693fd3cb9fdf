#include "zorv/console_bar.hpp"

#include <fmt/format.h>

namespace zorv {

void ConsoleBar::NoteName(const std::string& name) {
  size_t cur = longestFilename_.load();
  while (name.size() > cur && !longestFilename_.compare_exchange_weak(cur, name.size())) {
  }
}

std::string ConsoleBar::Padded(const std::string& name) const {
  std::string out = name;
  const size_t width = longestFilename_.load();
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Runs as the completion callback of every bar but the scan bar, outside the bar's own lock.
void ConsoleBar::completed() {
  const int n = ++finishedNum_;
  const int total = total_.load();
  // A paced final line that was skipped leaves the line as it was, to be redrawn in place.
  if (console_->PacesBars() && !BarLineDrawn() && n < total) return;
  lineOpen_ = false;
  if (total >= 2) {
    console_->Status(fmt::format(" {}/{}\n", n, total));
  } else {
    console_->Status("\n");
  }
}

void ConsoleBar::StartFile(const FileInfo& f, bool isSender, bool visible, int64_t done) {
  std::string folder = f.FolderRemote;
  auto slash = folder.rfind('/');
  folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
  std::string desc;
  if (folder == "./") {
    desc = f.Name;
  } else {
    desc = isSender ? Padded(f.Name) : " " + Padded(f.Name);
  }
  BarSettings s;
  s.max = f.Size;
  s.description = console_->FitDescription(desc);
  s.visible = visible;
  s.onCompletion = [this] { completed(); };
  pace(s);
  auto bar = console_->MakeBar(std::move(s));
  bool drawn = BarLineDrawn();
  if (done > 0) {
    bar->Add(done);
    drawn = drawn || BarLineDrawn();
  }
  std::lock_guard lock(mu_);
  bar_ = std::move(bar);
  stopped_ = false;
  if (visible && (drawn || !console_->PacesBars())) lineOpen_ = true;
}

void ConsoleBar::pace(BarSettings& s) {
  s.paced = true;
  // The last item's line shows in full, so the count ends at the total.
  s.mustDrawFinal = [this] { return finishedNum_.load() + 1 >= total_.load(); };
}

void ConsoleBar::Add(int64_t n) {
  std::lock_guard lock(mu_);
  if (!bar_ || stopped_) return;
  const int finishedBefore = finishedNum_.load();
  bar_->Add(n);
  // A line drawn by this add is open, unless the add completed the bar (its counter ended it).
  if (BarLineDrawn() && finishedNum_.load() == finishedBefore) lineOpen_ = true;
}

void ConsoleBar::FinishFile() {
  std::lock_guard lock(mu_);
  if (bar_) bar_->Finish();
}

void ConsoleBar::EndLine() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (lineOpen_.exchange(false)) console_->Status("\n");
}

void ConsoleBar::OneUnit(const std::string& description, bool visible) {
  BarSettings s;
  s.max = 1;
  s.description = description == " " ? description : console_->FitDescription(description);
  s.visible = visible;
  s.onCompletion = [this] { completed(); };
  pace(s);
  console_->MakeBar(std::move(s))->Finish();
}

void ConsoleBar::FirstSend(const std::string& peer, const std::vector<FileInfo>& files, bool visible) {
  if (firstSend_) return;
  console_->Status(fmt::format("\nSending (->{})\n", peer));
  for (const auto& f : files) {
    if (f.Size != 0) continue;
    OneUnit(files.size() == 1 ? f.Name : Padded(f.Name), visible);
  }
  firstSend_ = true;
}

}  // namespace zorv
