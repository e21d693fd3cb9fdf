// The row map shared by the send queue and the received-files list: a concurrent map from a
// path to its file row, the accessors of a row's objects, the row key of an engine file entry,
// and what a reload of a listing makes rows for.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "widgets/file_row.hpp"
#include "zorv/file_info.hpp"

namespace zorv::app {

// Keys are row keys (pathKey); every lookup turns the path into one first.
class RowMap {
 public:
  Row load(std::string_view path) const;
  bool contains(std::string_view path) const;
  // Stores row unless path has one already: one atomic step, so a path never gets two rows.
  bool loadOrStore(std::string_view path, Row row);
  void erase(std::string_view path);
  void clear();
  bool empty() const;
  size_t size() const;
  std::vector<std::pair<std::string, Row>> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Row> rows_;
};

bool mapEmpty(const RowMap& map);
// fn runs on a snapshot, in no fixed order, and may change the map.
void forEachFileEntry(const RowMap& map, const std::function<void(const std::string& path, Row row)>& fn);
// The row of path, and whether there is one.
std::pair<Row, bool> load(const RowMap& map, std::string_view path);

// fn on the button at object index (0, or 2 for a received-file row's second button), on the
// bar (object 1) or on the label (the last object); nothing for an absent row, too few objects
// or an object of another kind. With onGUI the call is posted to the GUI thread, otherwise made
// at once (then the caller must be on it).
void button(Row row, bool onGUI, size_t index, std::function<void(RowButton*)> fn);
void bar(Row row, bool onGUI, std::function<void(RowBar*)> fn);
void label(Row row, bool onGUI, std::function<void(RowLabel*)> fn);
// Posted to the GUI thread: the row's bar full and, with buttons, both its buttons shown. Any
// thread.
void markRowDone(Row row, bool buttons);

// The display path of an engine entry: remote folder joined with the name, cleaned, with the
// platform separator. A peer's ".." elements cannot climb above the transfer root.
std::string trimDotSlash(const FileInfo& file);
// What the end of a whole transfer names, alike on both sides: the last entry of its list, and
// with more than one the count as the running status gives it ("b.txt(2/2)"). Empty for none.
std::string closingName(const std::vector<FileInfo>& files);
// The row key of a file on the sending side: its source folder joined with its name.
std::string sourceKey(const FileInfo& file);

// Entries that never get a row: the engine's marked-files list, (queued files) its standard-input
// copies at the top of the folder and (received files) partial downloads ending in ".part".
enum class ListKind { Send, Recv };
bool hiddenEntry(ListKind kind, std::string_view display, std::string_view path);

// What a reload makes of a listing (lsr): rows for the present entries in listing order, and the
// paths covered by an archive beside their folder (the folder's name with ".zip"), whose rows go.
struct ReloadPlan {
  struct Present {
    std::string path, display;  // display has a trailing separator for a folder or a folder link
    bool folder = false;        // isLinkDir(path)
  };
  std::vector<Present> present;
  std::vector<std::string> zipped;
};
ReloadPlan planReload(ListKind kind, const std::vector<std::string>& paths, const std::vector<std::string>& names);

}  // namespace zorv::app
