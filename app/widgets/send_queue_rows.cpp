/*
 * Keeps the rows of the two file lists in a mutex-guarded map and decides which listed paths
 * deserve one. Lookups normalise the path with pathKey first, so callers may pass it raw. The
 * accessors for a row's button, bar and label share onObject, which builds a short-lived wrapper
 * and hands it to the callback. On reload, planReload sorts a listing into paths to show and paths
 * an archive replaces, dropping what hiddenEntry rejects.
 */
#include "widgets/send_queue_rows.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/app_state.hpp"
#include "files/symlink.hpp"

namespace zorv::app {
namespace {

constexpr char kSep = std::filesystem::path::preferred_separator;

// fn(object) on the GUI thread or at once; the row and its object are checked where fn runs.
template <class T>
void onObject(Row row, bool onGUI, std::function<std::optional<T>(FileRow*)> pick, std::function<void(T*)> fn) {
  if (!row || !fn) return;
  auto apply = [row, pick = std::move(pick), fn = std::move(fn)] {
    if (!row) return;
    // The wrapper lives only for this call, so fn must not keep the pointer.
    if (std::optional<T> object = pick(row.data())) fn(&*object);
  };
  if (onGUI) {
    runOnMain(std::move(apply));
  } else {
    apply();
  }
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a shorter s the subtraction would wrap around and substr
  // would throw.
  return s.size() >= suffix.size() && LowerAscii(s.substr(s.size() - suffix.size())) == LowerAscii(suffix);
}

}  // namespace

Row RowMap::load(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = rows_.find(pathKey(path));
  return it == rows_.end() ? Row() : it->second;
}

bool RowMap::contains(std::string_view path) const {
  std::lock_guard lock(mu_);
  return rows_.contains(pathKey(path));
}

bool RowMap::loadOrStore(std::string_view path, Row row) {
  std::lock_guard lock(mu_);
  return rows_.try_emplace(pathKey(path), row).second;
}

void RowMap::erase(std::string_view path) {
  std::lock_guard lock(mu_);
  rows_.erase(pathKey(path));
}

void RowMap::clear() {
  std::lock_guard lock(mu_);
  rows_.clear();
}

bool RowMap::empty() const {
  std::lock_guard lock(mu_);
  return rows_.empty();
}

size_t RowMap::size() const {
  std::lock_guard lock(mu_);
  return rows_.size();
}

std::vector<std::pair<std::string, Row>> RowMap::snapshot() const {
  std::lock_guard lock(mu_);
  // Copied under the lock, so that a walk over the result runs without it; mu_ is not recursive,
  // and a callback calling erase would otherwise deadlock.
  return {rows_.begin(), rows_.end()};
}

bool mapEmpty(const RowMap& map) { return map.empty(); }

void forEachFileEntry(const RowMap& map, const std::function<void(const std::string& path, Row row)>& fn) {
  for (auto& [path, row] : map.snapshot()) fn(path, row);
}

// The flag tells a path without an entry from one whose stored Row is null; the map's own load
// gives a null Row for both.
std::pair<Row, bool> load(const RowMap& map, std::string_view path) {
  std::string key = pathKey(path);
  if (!map.contains(key)) return {Row(), false};
  return {map.load(key), true};
}

void button(Row row, bool onGUI, size_t index, std::function<void(RowButton*)> fn) {
  onObject<RowButton>(row, onGUI, [index](FileRow* r) -> std::optional<RowButton> {
    if (index == 0 && r->hasBar()) return RowButton(r, false);
    if (index == 2 && r->hasSecondButton()) return RowButton(r, true);
    return std::nullopt;
  }, std::move(fn));
}

void bar(Row row, bool onGUI, std::function<void(RowBar*)> fn) {
  onObject<RowBar>(row, onGUI, [](FileRow* r) -> std::optional<RowBar> {
    if (!r->hasBar()) return std::nullopt;
    return RowBar(r);
  }, std::move(fn));
}

void label(Row row, bool onGUI, std::function<void(RowLabel*)> fn) {
  onObject<RowLabel>(row, onGUI, [](FileRow* r) -> std::optional<RowLabel> {
    if (!r->hasBar()) return std::nullopt;
    return RowLabel(r);
  }, std::move(fn));
}

void markRowDone(Row row, bool buttons) {
  runOnMain([row, buttons] {
    if (!row) return;
    if (buttons) {
      row->setActionVisible(true);
      row->setSecondVisible(true);
    }
    // A bar at 30 of 120 goes to 120; a row without a bar keeps its state.
    if (auto b = row->barValueMax()) row->setValue(b->second);
  });
}

std::string trimDotSlash(const FileInfo& file) {
  // Rooted before cleaning so that ".." stops at the transfer root.
  std::string rooted = cleanPath(std::string(1, kSep) + pathKey(file.FolderRemote) + kSep + pathKey(file.Name));
  // Drops the root added above: "/a/b.txt" gives "a/b.txt", and a bare "/" gives "." rather than
  // an empty name.
  return rooted.size() > 1 ? rooted.substr(1) : ".";
}

std::string closingName(const std::vector<FileInfo>& files) {
  if (files.empty()) return "";
  std::string last = trimDotSlash(files.back());
  return files.size() == 1 ? last : fmt::format("{}({}/{})", last, files.size(), files.size());
}

std::string sourceKey(const FileInfo& file) {
  return pathKey(file.FolderSource) + kSep + pathKey(file.Name);
}

bool hiddenEntry(ListKind kind, std::string_view display, std::string_view path) {
  if (display.empty() || display == "zorv-marked-files.txt") return true;
  // Received entries are settled here, so the standard-input test below applies to queued files
  // only, and a queued ".part" file keeps its row.
  if (kind == ListKind::Recv) return endsWithNoCase(path, ".part");
  // A received standard input is a file like any other; in the staging folder it is not queued.
  bool topLevel = display.find(kSep) == std::string_view::npos;
  return topLevel && display.starts_with(kStdinPrefix);
}

ReloadPlan planReload(ListKind kind, const std::vector<std::string>& paths, const std::vector<std::string>& names) {
  ReloadPlan plan;
  std::vector<std::string> archives;
  for (const auto& p : paths) {
    // Gathered in a pass of its own because an archive may be listed after the files it covers.
    // The trailing separator limits the match to the folder's contents: "/q/docs.zip" becomes
    // "/q/docs/", which covers "/q/docs/a.txt" but not "/q/docs2/a.txt".
    if (endsWithNoCase(p, ".zip")) archives.push_back(p.substr(0, p.size() - 4) + kSep);
  }
  // With lists of unequal length, the surplus paths get no row, though an archive among them still
  // counts above.
  size_t n = std::min(paths.size(), names.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& path = paths[i];
    // Tested before the archives, so a hidden entry lands in neither list of the plan.
    if (hiddenEntry(kind, names[i], path)) continue;
    bool zipped = std::any_of(archives.begin(), archives.end(), [&](const std::string& a) { return path.starts_with(a); });
    if (zipped) {
      plan.zipped.push_back(path);
      continue;
    }
    bool folder = isLinkDir(path);
    plan.present.push_back({path, folder ? names[i] + kSep : names[i], folder});
  }
  return plan;
}

}  // namespace zorv::app
