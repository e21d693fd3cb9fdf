// The part of a Client that shows a session's progress on its console: the bar of the current
// file, the one-unit bars of items that need no data, the completion counter. It owns that state
// and its lock; the session tells it what happens.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zorv/console.hpp"
#include "zorv/file_info.hpp"

namespace zorv {

class ConsoleBar {
 public:
  explicit ConsoleBar(ConsolePtr console) : console_(std::move(console)) {}

  Console& console() const { return *console_; }
  void SetConsole(ConsolePtr console) { console_ = std::move(console); }

  // Names the bars are padded to and the count the completion counter shows.
  void NoteName(const std::string& name);
  void SetTotal(int total) { total_ = total; }
  // The name left-aligned at the width of the longest name of the list.
  std::string Padded(const std::string& name) const;

  // A file's bar; done bytes (a resumed file's prefix) are shown at once. Hidden bars still count.
  void StartFile(const FileInfo& f, bool isSender, bool visible, int64_t done);
  void Add(int64_t n);
  void FinishFile();
  // An item that needs no data: a bar of one unit, finished at once.
  void OneUnit(const std::string& description, bool visible);
  // The sender's first file of the session: its "Sending" line and the bars of its empty files.
  void FirstSend(const std::string& peer, const std::vector<FileInfo>& files, bool visible);
  bool FirstSendShown() const { return firstSend_; }
  // A transfer ending early leaves its bar line unfinished: what follows starts on a line of its own.
  void EndLine();

 private:
  void completed();
  // Paces a bar with the console (a no-op for a console that does not pace).
  void pace(BarSettings& s);

  ConsolePtr console_;
  std::mutex mu_;                      // orders drawing with the end of the bar line
  std::unique_ptr<SessionBar> bar_;    // under mu_
  bool stopped_ = false;               // under mu_: the bar draws no more
  std::atomic<bool> lineOpen_{false};  // a file bar is drawn and not yet complete
  std::atomic<size_t> longestFilename_{0};
  std::atomic<int> total_{0};
  std::atomic<int> finishedNum_{0};
  bool firstSend_ = false;
};

}  // namespace zorv
