// The About tab's data: the overlapping layout, the licence texts, the version and the product
// descriptions (embedded in the resource file about.qrc).
#include <algorithm>
#include <cmath>
#include <sstream>

#include <QFile>

#include <toml++/toml.h>

#include "about/about_tab.hpp"
#include "base/version.hpp"
#include "look/fonts.hpp"
#include "look/i18n.hpp"

// Q_INIT_RESOURCE declares a function and must expand outside any namespace, so this wrapper stays
// at global scope while its caller sits inside one.
static void initAboutResources() { Q_INIT_RESOURCE(about); }

namespace zorv::app {
namespace {

constexpr std::streamsize kMaxLine = 65536;

// Yields "" when the resource can't be opened, so a caller can't tell a missing text from an empty
// one.
std::string resourceText(const QString& path) {
  // The comma expression registers the resources once, on the first call, before any path is
  // opened.
  static const bool once = (initAboutResources(), true);
  (void)once;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "";
  QByteArray data = f.readAll();
  return data.toStdString();
}

// One line without its end (nor a trailing CR); false at the end of the text, and for a line over
// the limit, which ends the reading.
bool readLine(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* sb = in.rdbuf();
  bool any = false;
  for (int c = sb->sbumpc(); c != std::char_traits<char>::eof(); c = sb->sbumpc()) {
    any = true;
    if (c == '\n') break;
    // Exactly 65536 bytes followed by a newline still pass; one byte more fails and leaves the
    // partial line in the caller's string.
    if (line.size() >= static_cast<size_t>(kMaxLine)) return false;
    line.push_back(static_cast<char>(c));
  }
  // Text that ends without a newline still gives its last line, and "a\n" gives one line, not a
  // second empty one.
  if (!any) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

TightVBox::~TightVBox() {
  // addItem hands the items over to this layout, so they are deleted here unless takeAt has given
  // one back to its caller.
  for (QLayoutItem* item : items_) delete item;
}

QLayoutItem* TightVBox::itemAt(int i) const {
  return i >= 0 && i < count() ? items_[static_cast<size_t>(i)] : nullptr;
}

QLayoutItem* TightVBox::takeAt(int i) {
  if (i < 0 || i >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<size_t>(i)];
  items_.erase(items_.begin() + i);
  return item;
}

QSize TightVBox::minimumSize() const {
  int w = 0;
  double h = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;  // a hidden widget
    QSize m = item->minimumSize();
    w = std::max(w, m.width());
    // With tight 0.6, three items of height 20 take 12 each, so the result is 36. The last one
    // starts at 24 and ends at 44, and the owner must leave room for that overhang.
    h += m.height() * static_cast<double>(tight);
  }
  return {w, static_cast<int>(std::lround(h))};
}

void TightVBox::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  double y = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    int h = item->minimumSize().height();
    // The item gets its full height while y advances by only a part of it. Keeping y as a double
    // stops the rounding of one position from adding to the next.
    item->setGeometry(QRect(r.x(), r.y() + static_cast<int>(std::lround(y)), r.width(), h));
    y += h * static_cast<double>(tight);
  }
}

std::vector<LicenceSection> parseLicences(std::istream& in) {
  std::vector<LicenceSection> out;
  std::string title = "zorv", text, line;
  while (readLine(in, line)) {
    if (line.size() >= 5 && line.starts_with("-----")) {
      // A block is added only when its line of dashes arrives, so text after the last such line is
      // not returned.
      out.push_back({title, text});
      std::string skip;
      title.clear();
      text.clear();
      // Takes three lines after the dashes and keeps the middle one as the title. The outer two
      // are skipped whatever they hold, so the text must keep this spacing.
      if (!readLine(in, skip) || !readLine(in, title) || !readLine(in, skip)) break;
      continue;
    }
    text += line;
    text += '\n';
  }
  return out;
}

std::vector<LicenceSection> licenceSections() {
  std::istringstream in(resourceText(":/about/LICENSE.txt"));
  std::vector<LicenceSection> out = parseLicences(in);
  for (const std::string& name : fontFolderEntries()) {
    // The split is at the first dash: "Abc-OFL.txt.xz" gives "Font: Abc", while
    // "Abc-Def-OFL.txt.xz" doesn't match and is passed over.
    size_t dash = name.find('-');
    if (dash == std::string::npos || name.substr(dash + 1) != "OFL.txt.xz") continue;
    auto text = unpackFontEntry(name);
    if (!text) continue;
    out.push_back({"Font: " + name.substr(0, dash), text->toStdString()});
  }
  return out;
}

AppMetadataInfo toolkitMetadata() { return {kVersion, 0}; }

std::string metadataFileText() { return resourceText(":/about/metadata.toml"); }

Result<VersionInfo> VersionBuild(const AppMetadataInfo& toolkit, const std::string& fallback) {
  // Build 0 or 1 falls through to the embedded file; toolkitMetadata reports 0, so the file
  // decides for it.
  if (toolkit.build > 1) return VersionInfo{toolkit.version, toolkit.build};
  if (fallback.empty()) return Fail("no fallback");
  toml::table t;
  try {
    t = toml::parse(fallback);
  } catch (const toml::parse_error& e) {
    return Fail(std::string(e.description()));
  }
  auto details = t["Details"];
  std::string version = details["Version"].value_or(std::string());
  if (version.empty()) return Fail("no version");
  // A missing Build counts as 0, whereas a missing Version was an error above.
  return VersionInfo{version, static_cast<int>(details["Build"].value_or(int64_t{0}))};
}

std::string productDescription(const std::string& tag) {
  const auto& langs = settingsLanguages();
  // Checked before the tag becomes part of a resource path, so only a listed language is looked
  // up.
  if (std::find(langs.begin(), langs.end(), tag) == langs.end()) return "";
  std::string text = resourceText(QString::fromStdString(":/about/metadata/" + tag + "/full_description.txt"));
  for (const char* marker : {"<b>", "</b>"}) {
    std::string m(marker);
    for (size_t at = text.find(m); at != std::string::npos; at = text.find(m, at)) text.erase(at, m.size());
  }
  return text;
}

}  // namespace zorv::app
